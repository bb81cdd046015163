/*
 * Issues a token for a correct Basic login and validates tokens, keeping two maps keyed by token
 * under one mutex: one from token to user and one from token to the time of its last use.
 * Authentication replaces the user's earlier token, validation refreshes the last-use time, and
 * the periodic sweep drops tokens that have been idle longer than kIdleLimitMs. Every reply is
 * written after the lock has been released.
 */
#include "http/HttpAuthAPIHandler.h"

#include <vector>

#include "common/Log.h"
#include "common/PacedTaskPool.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpBasicLogin.h"
#include "http/HttpParser.h"
#include "platform/Clock.h"
#include "server/config/ServerStartupInfo.h"

HttpAuthAPIHandler::HttpAuthAPIHandler(const ServerStartupInfo& settings) : m_settings(settings) {}

void HttpAuthAPIHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    const HttpParser& parser = *request->parsed();
    const std::string path = parser.getUrl();
    const std::string prefix = getUrlPrefix();
    // A path outside the prefix yields an empty command, which falls through to 404.
    const std::string command = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "";
    if (command == "doAuthentication") {
        doAuthentication(parser, session);
    } else if (command == "doValidation") {
        doValidation(parser, session);
    } else {
        sendStatus(session, "404 Not Found");
    }
}

void HttpAuthAPIHandler::doAuthentication(const HttpParser& parser, IoSession* session) {
    const std::optional<BasicCredentials> credentials = parseBasicAuthorization(parser.getHeader("Authorization"));
    if (!credentials ||
        !matchesSecurityLogin(*credentials, m_settings.getSecurityUser(), m_settings.getSecurityPassword())) {
        sendStatus(session, "401 Unauthorized");
        return;
    }
    const std::string token = ServerUtil::newGuidString();
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        // This is a linear scan for the user's earlier token. There is at most one, so the loop
        // stops at the first match. The other map is erased by key first because entry->first is
        // no longer valid once the entry is erased.
        for (auto entry = m_userByToken.begin(); entry != m_userByToken.end(); ++entry) {
            if (entry->second == credentials->user) {
                m_lastUseByToken.erase(entry->first);
                m_userByToken.erase(entry);
                break;
            }
        }
        m_userByToken[token] = credentials->user;
        m_lastUseByToken[token] = platform::nowMs();
    }
    sendToken(session, token, "200 OK");
}

void HttpAuthAPIHandler::doValidation(const HttpParser& parser, IoSession* session) {
    const std::string token = parser.getHeader(kTokenHeader);
    bool valid = false;
    // An empty header is answered with 401 without taking the lock.
    if (!token.empty()) {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        const auto found = m_lastUseByToken.find(token);
        if (found != m_lastUseByToken.end()) {
            found->second = platform::nowMs();
            valid = true;
        }
    }
    sendStatus(session, valid ? "200 OK" : "401 Unauthorized");
}

void HttpAuthAPIHandler::sweepExpiredTokens() {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    const int64_t now = platform::nowMs();
    for (auto entry = m_lastUseByToken.begin(); entry != m_lastUseByToken.end();) {
        // The test is strictly longer than the limit: a last use at 1000 with now at 301000 gives
        // 300000, so the token is kept; one millisecond later it is dropped.
        if (now - entry->second > kIdleLimitMs) {
            m_userByToken.erase(entry->first);
            // erase returns the following entry, so the loop goes on without touching the erased
            // iterator.
            entry = m_lastUseByToken.erase(entry);
        } else {
            ++entry;
        }
    }
}

void HttpAuthAPIHandler::startTokenExpiryThread() {
    // A periodic step on the pacing pool: the sweep needs no thread of its own.
    (void)PacedTaskPool::shared().schedule([this]() -> int64_t {
        sweepExpiredTokens();
        return kSweepPeriodMs;
    });
}

void HttpAuthAPIHandler::sendToken(IoSession* session, const std::string& token, const std::string& status) {
    writeText(session, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n" + kTokenHeader + ":" + token + "\r\n\r\n");
}
