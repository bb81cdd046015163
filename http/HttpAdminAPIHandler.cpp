// The admin API's login and command routing; the file commands are in HttpAdminFiles.cpp.
#include "http/HttpAdminAPIHandler.h"

#include <memory>

#include "admin/AdminHandler.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpBasicLogin.h"
#include "http/HttpParser.h"
#include "http/HttpSessionTable.h"
#include "server/config/ServerStartupInfo.h"

HttpAdminAPIHandler::HttpAdminAPIHandler(const ServerStartupInfo& settings, HttpSessionTable& sessions)
    : m_settings(settings), m_sessions(sessions) {}

std::string HttpAdminAPIHandler::authenticate(const HttpParser& parser) {
    constexpr HttpSessionTable::Kind kAdmin = HttpSessionTable::Kind::kAdminLogin;
    const std::string cookie = getCookieValue(parser.getCookie(), kSessionCookie);
    // Only ids the admin login entered count: an HLS viewer's id never opens the administration.
    if (!cookie.empty() && m_sessions.contains(cookie, kAdmin)) {
        m_sessions.touch(cookie, kAdmin);
        return cookie;
    }
    const std::optional<BasicCredentials> credentials = parseBasicAuthorization(parser.getHeader("Authorization"));
    if (!credentials ||
        !matchesSecurityLogin(*credentials, m_settings.getSecurityUser(), m_settings.getSecurityPassword())) {
        return "";
    }
    const std::string sessionId = ServerUtil::newGuidString();
    m_sessions.touch(sessionId, kAdmin);
    return sessionId;
}

bool HttpAdminAPIHandler::isAuthenticated(const HttpParser& parser) const {
    const std::string cookie = getCookieValue(parser.getCookie(), kSessionCookie);
    if (!cookie.empty() && m_sessions.contains(cookie, HttpSessionTable::Kind::kAdminLogin)) return true;
    const std::optional<BasicCredentials> credentials = parseBasicAuthorization(parser.getHeader("Authorization"));
    return credentials &&
           matchesSecurityLogin(*credentials, m_settings.getSecurityUser(), m_settings.getSecurityPassword());
}

bool HttpAdminAPIHandler::admitsBody(const HTTPPacket& head) const {
    const HttpParser& parser = *head.parsed();
    return isAuthenticated(parser);
}

bool HttpAdminAPIHandler::answersAtOnce(const HTTPPacket& request) const {
    const HttpParser& parser = *request.parsed();
    if (!isAuthenticated(parser)) return true;  // the refusal
    std::vector<std::string> pieces;
    ServerUtil::split(request.url, "/", &pieces);
    // The file sizes look at the disk: on the delivery line, which asks the disk threads.
    return pieces.size() > 2 && pieces[2] == "GetAdvFileName";
}

void HttpAdminAPIHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    // The decoded target with its query: "", "admin", the command, then its segments.
    std::vector<std::string> pieces;
    ServerUtil::split(request->url, "/", &pieces);
    const HttpParser& parser = *request->parsed();
    const std::string sessionId = authenticate(parser);
    if (sessionId.empty()) {
        sendStatus(session, "401 Unauthorized");
        return;
    }
    const std::string command = pieces.size() > 2 ? pieces[2] : "";
    if (command == "GetAdvFileName") {
        sendAdminText(session, sessionId, kAdvFileName);
    } else if (command == "QueryUploadUpgradeFileSize" || command == "UploadUpgradeFile") {
        serveUpgradeFile(pieces, request, parser.getHeader("Range"), sessionId, session);
    } else if (command == "QueryVodFileSize" || command == "UploadVodFile") {
        serveVodFile(pieces, request, parser.getHeader("Range"), sessionId, session);
    } else {
        // Bodies are UTF-8, the platform's own text: they go to the dispatcher as they came. A forwarded
        // command may wait for another program: it runs on the blocking pool, the answer goes out on the
        // connection's line.
        auto answer = std::make_shared<std::string>();
        HttpConnection::continueAfterJob(
            session,
            [session, command, body = request->body, answer] {
                AdminHandler dispatcher;
                *answer = dispatcher.dispatch(session, command, body, false);
            },
            [session, sessionId, answer] { sendCommandAnswer(session, sessionId, *answer); },
            AdminHandler::kLongestWaitMs, BlockingJobPool::Kind::kCommand);
    }
}
