#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/HTTPPacket.h"

// Cuts the first request out of the bytes a connection has received: finds the end of the header,
// decodes the request target and takes the body that Content-Length announces. Pure: the decoder keeps
// the bytes and the session; tests and the fuzz target call it directly.
//
// What is refused: a header longer than kMaxHeaderBytes (the connection is closed without reply, as
// nothing sensible can answer it); a Content-Length that is not a decimal number (400), a
// Transfer-Encoding (501, chunked bodies are not read) and a body over its cap (413). Each of these
// closes the connection after the reply, since the bytes that follow cannot be framed. With a body
// check, a request with a body is offered to it as soon as its header is complete, before any body
// byte is kept: refused, it is answered 401; only an admitted upload gets the upload cap. The framer
// also reads whether the request ends the connection (HTTPPacket::closesConnection): from its version
// and the tokens of its "Connection" lines.
class HttpRequestFramer {
public:
    static constexpr size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 1024 * 1024;
    // Uploads of the admin API ("/admin/Upload...") carry file pieces.
    static constexpr size_t kMaxUploadBodyBytes = 64 * 1024 * 1024;
    // The reason of the 413 of an upload over that cap: a client that sent a whole file learns how the
    // API takes it instead.
    static constexpr const char* kUploadTooLarge =
        "an upload's body is at most 64 MiB: the API takes a larger file in pieces of up to 64 MiB, each "
        "sent with \"Range: bytes=<size>-\" where <size> is what the file has so far (QueryVodFileSize, "
        "QueryUploadUpgradeFileSize)";
    static_assert(kMaxUploadBodyBytes == 64 * 1024 * 1024, "kUploadTooLarge names the cap");

    struct Result {
        enum Kind {
            kNeedMore,  // the request is not complete yet: keep the bytes, wait for more
            kPacket,    // `packet` is framed from the first `consumed` bytes
            kRefuse,    // answer `status`, then close the connection
            kDrop,      // close the connection without reply
        };
        Kind kind = kNeedMore;
        std::unique_ptr<HTTPPacket> packet;
        size_t consumed = 0;
        const char* status = "";
        // Of a refusal that the client can mend: what to do instead, for the reply's body and the log.
        const char* reason = "";
    };

    // Whether the body of the request whose header (and target) this packet holds may be read.
    using BodyCheck = std::function<bool(const HTTPPacket& head)>;

    [[nodiscard]] static Result frame(const char* data, size_t size, const BodyCheck& bodyCheck = nullptr);

    // Whether the request is an upload of the admin API, whose body has the upload cap once admitted.
    static bool isUpload(const HTTPPacket& head) { return head.url.compare(0, 13, "/admin/Upload") == 0; }

    // The request target decoded: every "%" and two hexadecimal digits become that byte (so the result
    // may hold NUL bytes, which the request entry refuses); any other character is kept.
    static std::string decodeTarget(const std::string& target);
};
