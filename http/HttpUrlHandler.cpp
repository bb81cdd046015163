#include "http/HttpUrlHandler.h"

#include "common/ServerUtil.h"
#include "http/HttpReplies.h"

#include <vector>

void HttpUrlHandler::Close(IoSession*) {}

void HttpUrlHandler::sendStatus(IoSession* session, const std::string& status) {
    writeReply(session, statusReplyText(status));
}

void HttpUrlHandler::sendStatusWithCookie(IoSession* session, const std::string& sessionId, const std::string& status) {
    writeReply(session, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nSet-Cookie: " + kSessionCookie + "=" +
                            sessionId + "\r\n\r\n");
}

void HttpUrlHandler::sendAdminText(IoSession* session, const std::string& sessionId, const std::string& body) {
    writeReply(session, "HTTP/1.1 200 OK\r\nContent-Type: text/plain;charset=GB2312\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nSet-Cookie: " + kSessionCookie + "=" + sessionId +
                            "\r\n\r\n" + body);
}

void HttpUrlHandler::sendTyped(IoSession* session, const std::string& contentType, const std::string& body) {
    writeReply(session, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string HttpUrlHandler::getCookieValue(const std::string& cookieHeader, const std::string& name) {
    std::vector<std::string> pieces;
    ServerUtil::split(cookieHeader, ";", &pieces);
    for (const std::string& piece : pieces) {
        const size_t start = piece.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        if (piece.compare(start, name.size(), name) == 0 && piece.size() > start + name.size() &&
            piece[start + name.size()] == '=') {
            return piece.substr(start + name.size() + 1);
        }
    }
    return "";
}
