#pragma once

#include <cstddef>
#include <string>
#include <vector>

class HTTPPacket;
class IoSession;

// A handler of the requests whose decoded path starts with its prefix ("/admin/", "/flv/", ...): the
// registry offers it each such request before the connection looks for a file. The base carries the
// reply texts every handler writes; each is composed whole and goes out through the session's
// connection in pieces as its send queue takes them, so a reply larger than the queue's limit arrives
// whole.
//
// Threads: handleRequest runs on the delivery line of the request's connection, or on the session's
// event loop when answersAtOnce said yes; Close runs on the thread that ends a session; all of them run
// at the same time for different sessions, so a handler keeps its per-session state in the session.
// The reply operations belong to whichever of the two serves the request: on the delivery line they
// may wait for room in the send queue, on the worker they never wait (the connection keeps what the
// queue cannot take yet and sends it in order as room comes).
class HttpUrlHandler {
public:
    static constexpr const char* kSessionCookie = "ZLK_SESSION_ID";
    // Text bodies of the APIs: UTF-8, the platform's text, so non-ASCII names arrive intact.
    static constexpr const char* kApiTextType = "text/plain;charset=UTF-8";

    virtual ~HttpUrlHandler() = default;

    virtual std::string getUrlPrefix() const = 0;
    virtual void handleRequest(HTTPPacket* request, IoSession* session) = 0;
    // A session this handler has served is closing (every handler that served it is told).
    virtual void Close(IoSession* session);
    // Asked on the event loop when the header of a request with a body is complete, before any of the
    // body is kept: false refuses it ("401 Unauthorized", and the connection closes, since the body
    // cannot be skipped). Handlers whose requests need a login check it here; the default admits all.
    virtual bool admitsBody(const HTTPPacket& head) const;
    // Asked on the event loop: whether the request's reply needs no waiting (no other program, no
    // file-system call at all, no pacing), so that handleRequest may run right there instead of on the
    // connection's delivery line. The default says no.
    virtual bool answersAtOnce(const HTTPPacket& request) const;

    // "HTTP/1.1 <status>\r\nContent-Length: 0\r\n\r\n".
    static void sendStatus(IoSession* session, const std::string& status);
    // The same with "Set-Cookie: ZLK_SESSION_ID=<id>; HttpOnly; SameSite=Strict": page scripts cannot
    // read the id, and other sites' pages cannot make the browser send it.
    static void sendStatusWithCookie(IoSession* session, const std::string& sessionId, const std::string& status);
    // A 200 reply with a kApiTextType body and the session cookie.
    static void sendAdminText(IoSession* session, const std::string& sessionId, const std::string& body);
    // A 200 reply with the given content type.
    static void sendTyped(IoSession* session, const std::string& contentType, const std::string& body);
    // The reply to an answer of the admin command dispatcher: "ok" is "200 OK", "error" "500 ERROR", any
    // other text (JSON, a number, "") a 200 text reply with that body. With a session id every form
    // carries the session cookie; with "" none does.
    static void sendCommandAnswer(IoSession* session, const std::string& sessionId, const std::string& answer);

    // The pieces of a path split at "/", from `first` on, joined again with "/" ("" when none is left).
    static std::string joinSegments(const std::vector<std::string>& pieces, size_t first);

    // The value of the named cookie in a "Cookie" header value, "" when it is not there.
    static std::string getCookieValue(const std::string& cookieHeader, const std::string& name);

protected:
    // Writes a whole reply text: through the session's connection, piece by piece as its send queue
    // takes them; as one buffer when the session has no connection (any more).
    static void writeText(IoSession* session, const std::string& text);
};
