#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "http/HttpUrlHandler.h"

class HttpParser;
class ServerStartupInfo;

// "/auth/": a small token service for outside web applications. "doAuthentication" takes Basic
// credentials (the security user and password of conf/startup.xml) and hands out a token in the reply
// header "ZLK_TOKEN"; "doValidation" tells whether the token in the request header "ZLK_TOKEN" is valid
// and keeps it alive. A user holds one token at a time; a token unused for kIdleLimitMs is dropped by
// the sweep. Nothing else in the server reads the tokens, and no token is ever logged.
//
// Threads: handleRequest runs on connections' event loops (every command answers at once), several at
// once; the sweep on the pacing pool once startTokenExpiryThread has scheduled it (tests call
// sweepExpiredTokens). `m_tableMutex` guards both maps and is never held while a reply is written.
class HttpAuthAPIHandler : public HttpUrlHandler {
public:
    static constexpr int64_t kIdleLimitMs = 300000;
    static constexpr int kSweepPeriodMs = 1000;
    static constexpr const char* kTokenHeader = "ZLK_TOKEN";

    // The settings are not owned and outlive the handler; the login is read from them per request.
    explicit HttpAuthAPIHandler(const ServerStartupInfo& settings);

    std::string getUrlPrefix() const override { return "/auth/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    bool answersAtOnce(const HTTPPacket&) const override { return true; }

    // Schedules the sweep every kSweepPeriodMs on the pacing pool for the rest of the process: only for
    // a handler that is never destroyed (the process's registry keeps its handlers).
    void startTokenExpiryThread();
    // Drops every token unused for longer than kIdleLimitMs (the replaceable clock).
    void sweepExpiredTokens();

    // "HTTP/1.1 <status>\r\nContent-Length: 0\r\nZLK_TOKEN:<token>\r\n\r\n" (no blank after the colon).
    static void sendToken(IoSession* session, const std::string& token, const std::string& status);

private:
    void doAuthentication(const HttpParser& parser, IoSession* session);
    void doValidation(const HttpParser& parser, IoSession* session);

    const ServerStartupInfo& m_settings;
    std::mutex m_tableMutex;
    std::map<std::string, std::string> m_userByToken;   // m_tableMutex
    std::map<std::string, int64_t> m_lastUseByToken;    // m_tableMutex; the same tokens, tick of last use
};
