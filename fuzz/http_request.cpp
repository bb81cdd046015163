// The HTTP port's parsers of client bytes: the framing of requests out of a byte stream (header end,
// target decoding, Content-Length, limits), the request parser over each framed header and over the
// raw bytes, the session cookie, the Basic credentials and the access rules over the header values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/HttpAccessRules.h"
#include "http/HttpBasicLogin.h"
#include "http/HttpParser.h"
#include "http/HttpRequestFramer.h"
#include "http/HttpUrlHandler.h"

namespace {

void parseHeader(const std::string& header) {
    const HttpParser parser(header.data(), static_cast<int>(header.size()));
    (void)parser.getParameter("start");
    (void)HttpUrlHandler::getCookieValue(parser.getCookie(), HttpUrlHandler::kSessionCookie);
    if (const auto credentials = parseBasicAuthorization(parser.getHeader("Authorization"))) {
        (void)matchesSecurityLogin(*credentials, "admin", "p:w");
    }
    HttpAccessRules rules;
    rules.domains = "alpha;beta";
    rules.crossDomainDomain = "http://site";
    (void)rules.check(parser.getHeader("Referer"), parser.getHeader("Host"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly sized copy, so that a read past the input is caught.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    parseHeader(bytes);
    size_t offset = 0;
    while (offset < bytes.size()) {
        HttpRequestFramer::Result result = HttpRequestFramer::frame(bytes.data() + offset, bytes.size() - offset);
        if (result.kind != HttpRequestFramer::Result::kPacket) break;
        if (result.consumed == 0 || result.consumed > bytes.size() - offset) __builtin_trap();
        parseHeader(result.packet->header);
        offset += result.consumed;
    }
    return 0;
}
