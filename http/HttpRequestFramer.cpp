#include "http/HttpRequestFramer.h"

#include <strings.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "http/HttpHeaderLines.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The field value of a header line: after the colon, without the blanks around it.
std::string_view fieldValue(std::string_view line) {
    std::string_view value = line.substr(line.find(':') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// A decimal number of at least one digit, held at UINT64_MAX / 10 so that it cannot overflow; false
// for anything else ("-1", "", "12abc").
bool readDecimal(std::string_view text, uint64_t* value) {
    if (text.empty()) return false;
    *value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (*value < UINT64_MAX / 10 - 10) *value = *value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The request target of the first line: between its first and its last blank (everything after the
// first blank when there is only one). False when the line has no blank.
bool requestTarget(std::string_view line, std::string* target) {
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const size_t last = line.rfind(' ');
    *target = std::string(last == first ? line.substr(first + 1) : line.substr(first + 1, last - first - 1));
    return true;
}

// Whether a comma-separated list of a header value holds the token, in any case ("close", "Close").
bool listsToken(std::string_view list, std::string_view token) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view item = list.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.size() == token.size() && ::strncasecmp(item.data(), token.data(), token.size()) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The protocol version of a request line, the "HTTP/<digit>.<digit>" after its last blank, as
// major * 10 + minor (11 for HTTP/1.1); -1 when the line names none.
int requestVersion(std::string_view line) {
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last == first) return -1;
    const std::string_view version = line.substr(last + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
        !digit(version[7])) {
        return -1;
    }
    return (version[5] - '0') * 10 + (version[7] - '0');
}

HttpRequestFramer::Result refusal(const char* status, const char* reason = "") {
    HttpRequestFramer::Result result;
    result.kind = HttpRequestFramer::Result::kRefuse;
    result.status = status;
    result.reason = reason;
    return result;
}

}  // namespace

std::string HttpRequestFramer::decodeTarget(const std::string& target) {
    // Most targets have nothing to decode.
    if (target.find_first_of(std::string_view("%\0", 2)) == std::string::npos) return target;
    // The shared decoder works on terminated texts; the pieces between NUL bytes (raw or "%00") are
    // decoded one by one so that a NUL cannot cut the rest of the target off unseen.
    std::string decoded;
    size_t start = 0;
    for (;;) {
        const size_t rawNul = target.find('\0', start);
        const size_t escapedNul = target.find("%00", start);
        const size_t cut = std::min(rawNul, escapedNul);
        const std::string piece = target.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        std::vector<char> out(piece.size() + 1);
        decoded += ServerUtil::urlDecode(piece.c_str(), out.data());
        if (cut == std::string::npos) return decoded;
        decoded += '\0';
        start = cut + (cut == rawNul ? 1 : 3);
    }
}

HttpRequestFramer::Result HttpRequestFramer::frame(const char* data, size_t size, const BodyCheck& bodyCheck) {
    const std::string_view bytes(data, size);
    const size_t end = bytes.substr(0, kMaxHeaderBytes + kHeaderEnd.size()).find(kHeaderEnd);
    Result result;
    if (end == std::string_view::npos) {
        if (size >= kMaxHeaderBytes) result.kind = Result::kDrop;
        return result;
    }
    const size_t headerLength = end + kHeaderEnd.size();
    if (headerLength > kMaxHeaderBytes) {
        result.kind = Result::kDrop;
        return result;
    }
    auto packet = std::make_unique<HTTPPacket>();
    packet->header.assign(data, headerLength);
    const std::vector<std::string_view> lines = headerLines(packet->header);
    if (lines.empty()) {
        logDebug("header is not correct: %s", packet->header.c_str());
        packet->valid = false;
    }
    bool lengthSeen = false;
    uint64_t bodyLength = 0;
    bool saysClose = false;
    bool saysKeepAlive = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            std::string target;
            if (requestTarget(lines[0], &target)) {
                packet->url = decodeTarget(target);
                packet->head = lines[0].substr(0, 5) == "HEAD ";
            } else {
                logDebug("The first line of http header is not correct");
                packet->valid = false;
            }
        } else if (isFieldNamed(lines[i], "Connection")) {
            saysClose = saysClose || listsToken(fieldValue(lines[i]), "close");
            saysKeepAlive = saysKeepAlive || listsToken(fieldValue(lines[i]), "keep-alive");
        } else if (isFieldNamed(lines[i], "Transfer-Encoding")) {
            return refusal("501 Not Implemented");
        } else if (!lengthSeen && isFieldNamed(lines[i], "Content-Length")) {
            if (!readDecimal(fieldValue(lines[i]), &bodyLength)) return refusal("400 Bad Request");
            lengthSeen = true;
        }
    }
    if (bodyLength > 0 && packet->valid && bodyCheck && !bodyCheck(*packet)) return refusal("401 Unauthorized");
    if (isUpload(*packet)) {
        if (bodyLength > kMaxUploadBodyBytes) return refusal("413 Payload Too Large", kUploadTooLarge);
    } else if (bodyLength > kMaxBodyBytes) {
        return refusal("413 Payload Too Large");
    }
    if (size - headerLength < bodyLength) return result;
    // HTTP/1.1 and later keep the connection unless told "close"; HTTP/1.0 keeps it only when told
    // "keep-alive", and an earlier version never. A line without a readable version is answered on a
    // connection that stays, as before (its request is refused or not found anyway).
    const int version = lines.empty() ? -1 : requestVersion(lines[0]);
    packet->closesConnection = saysClose || (version >= 0 && version < 11 && !(version == 10 && saysKeepAlive));
    packet->body.assign(data + headerLength, static_cast<size_t>(bodyLength));
    result.kind = Result::kPacket;
    result.consumed = headerLength + static_cast<size_t>(bodyLength);
    result.packet = std::move(packet);
    return result;
}
