#pragma once

#include <memory>
#include <string>

#include "netlib/BaseObject.h"

class HttpParser;

// One framed HTTP request, made by the framing and handed to the connection's request entry. The
// framing deletes it when the handler returns; a connection that serves the request later moves its
// texts into a packet of its own.
class HTTPPacket : public BaseObject {
public:
    HTTPPacket() = default;
    HTTPPacket(HTTPPacket&& other) noexcept = default;
    HTTPPacket& operator=(HTTPPacket&& other) noexcept = default;
    ~HTTPPacket() override = default;

    const char* getClassName() const override { return "HTTPPacket"; }
    int bodyLength() const { return static_cast<int>(body.size()); }
    // The header parsed (HttpParser), once for all who read it: the access rules, the choice of the
    // reply, the URL handler and the sender. Shared, so that a delivery that outlives the packet keeps it.
    // On the thread that serves the request.
    const std::shared_ptr<const HttpParser>& parsed() const;

    // False when the request line or the header was unusable; the request entry answers 404.
    bool valid = true;
    // The request target of the first line, percent-decoded (a "%00" gives a NUL byte, which the
    // request entry refuses); "" until set.
    std::string url;
    // A HEAD request: served as GET, and the connection sends the reply's header without its body.
    bool head = false;
    // The connection closes once this request's reply has gone, and no request after it is read, as
    // HTTP/1.1 has it: the client said "Connection: close", or its request is HTTP/1.0 without
    // "Connection: keep-alive" (or of an earlier version).
    bool closesConnection = false;
    // The whole header as received, up to and including the closing "\r\n\r\n".
    std::string header;
    // The body (Content-Length bytes); empty when the header announces none.
    std::string body;

private:
    mutable std::shared_ptr<const HttpParser> m_parsed;  // made from `header` at the first parsed()
};
