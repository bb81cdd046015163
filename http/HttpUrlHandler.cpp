/*
 * Composes whole HTTP/1.1 reply texts and sends each through writeText, which uses the session's
 * HttpConnection when there is one and writeReply otherwise. sendCommandAnswer picks among the
 * other senders by the answer text and by whether a session id is given. joinSegments and
 * getCookieValue are string helpers for paths and Cookie headers.
 */
#include "http/HttpUrlHandler.h"

#include "common/ServerUtil.h"
#include "http/HttpConnection.h"
#include "http/HttpReplies.h"
#include "netlib/IoSession.h"

namespace {

// Ends in its own "\r\n", so callers add one more to close the header; id "abc" gives "Set-Cookie:
// ZLK_SESSION_ID=abc; HttpOnly; SameSite=Strict\r\n".
std::string cookieLine(const std::string& sessionId) {
    return std::string("Set-Cookie: ") + HttpUrlHandler::kSessionCookie + "=" + sessionId +
           "; HttpOnly; SameSite=Strict\r\n";
}

}  // namespace

void HttpUrlHandler::Close(IoSession*) {}

bool HttpUrlHandler::admitsBody(const HTTPPacket&) const { return true; }

bool HttpUrlHandler::answersAtOnce(const HTTPPacket&) const { return false; }

void HttpUrlHandler::writeText(IoSession* session, const std::string& text) {
    // A listing or a command's JSON can be larger than the send queue's limit, which would close the
    // connection if queued at once: through the connection it goes out piece by piece as room appears
    // (on the event loop the pieces the queue cannot take yet are held, in order).
    if (const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session)) {
        (void)connection->write(text.data(), static_cast<int>(text.size()));
    } else {
        // The connection's write result is discarded; without a connection the whole text goes to
        // writeReply in one call.
        writeReply(session, text);
    }
}

void HttpUrlHandler::sendStatus(IoSession* session, const std::string& status) {
    writeText(session, statusReplyText(status));
}

void HttpUrlHandler::sendStatusWithCookie(IoSession* session, const std::string& sessionId, const std::string& status) {
    writeText(session, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n" + cookieLine(sessionId) + "\r\n");
}

void HttpUrlHandler::sendAdminText(IoSession* session, const std::string& sessionId, const std::string& body) {
    writeText(session, std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + kApiTextType + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n" + cookieLine(sessionId) + "\r\n" + body);
}

void HttpUrlHandler::sendTyped(IoSession* session, const std::string& contentType, const std::string& body) {
    writeText(session, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

void HttpUrlHandler::sendCommandAnswer(IoSession* session, const std::string& sessionId, const std::string& answer) {
    // Only the exact texts "ok" and "error" become body-less statuses; "OK" or "" goes out as a
    // 200 text reply, "" with Content-Length 0.
    if (answer == "ok" || answer == "error") {
        const std::string status = answer == "ok" ? "200 OK" : "500 ERROR";
        if (sessionId.empty()) {
            sendStatus(session, status);
        } else {
            sendStatusWithCookie(session, sessionId, status);
        }
    } else if (sessionId.empty()) {
        sendTyped(session, kApiTextType, answer);
    } else {
        sendAdminText(session, sessionId, answer);
    }
}

// Example: {"", "admin", "a", "b"} from 2 gives "a/b"; an empty piece in between doubles the
// slash.
std::string HttpUrlHandler::joinSegments(const std::vector<std::string>& pieces, size_t first) {
    std::string joined;
    for (size_t i = first; i < pieces.size(); ++i) {
        if (i > first) joined += '/';
        joined += pieces[i];
    }
    return joined;
}

std::string HttpUrlHandler::getCookieValue(const std::string& cookieHeader, const std::string& name) {
    std::vector<std::string> pieces;
    ServerUtil::split(cookieHeader, ";", &pieces);
    for (const std::string& piece : pieces) {
        const size_t start = piece.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        // The '=' test keeps a longer name from matching, so looking for "id" skips "idx=1"; in
        // "a=1; b=2" the piece " b=2" starts at 1 and gives "2". The first match wins.
        if (piece.compare(start, name.size(), name) == 0 && piece.size() > start + name.size() &&
            piece[start + name.size()] == '=') {
            return piece.substr(start + name.size() + 1);
        }
    }
    // A missing cookie and an empty value ("b=") both give "".
    return "";
}
