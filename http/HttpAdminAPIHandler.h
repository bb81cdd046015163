#pragma once

#include <string>
#include <vector>

#include "http/HttpUrlHandler.h"

class HttpParser;
class HttpSessionTable;
class ServerStartupInfo;

// "/admin/": the web face of the administration. A console logs in once with Basic credentials (the
// security user and password of conf/startup.xml), receives the session cookie ZLK_SESSION_ID, and
// then sends each command as "/admin/<command>[/<segment>...]" with the command's body. Five commands
// are served here (the advertisement file name, file sizes and uploads into VOD applications and the
// upgrade folder); every other name goes to the admin command dispatcher, so the HTTP API offers the
// admin port's commands. No session id or password is ever logged.
//
// Threads: handleRequest runs on the request's connection's delivery line (a forwarded command may
// wait minutes for the transfer program, an upload writes to disk), or on its event loop for what
// answersAtOnce admits (a refused login, the advertisement name, file sizes); several connections at
// once. The
// handler keeps no state of its own: logins live in the session table, which locks itself.
class HttpAdminAPIHandler : public HttpUrlHandler {
public:
    // The fixed answer of "GetAdvFileName": the pre-roll advertisement file, below the root folder.
    static constexpr const char* kAdvFileName = "adv/preroll.flv";
    // Uploads are written in pieces of at most this many bytes.
    static constexpr size_t kWritePieceBytes = 1048576;

    // Neither is owned; both outlive the handler. The login is read from the settings per request.
    HttpAdminAPIHandler(const ServerStartupInfo& settings, HttpSessionTable& sessions);

    std::string getUrlPrefix() const override { return "/admin/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    // Only a logged-in console may send a body (an upload): the login is checked before it is read.
    bool admitsBody(const HTTPPacket& head) const override;
    bool answersAtOnce(const HTTPPacket& request) const override;

    // Writes the request body into the file at the offset the Range value ("bytes=<start>-[<end>]")
    // names, or into a new file without one, and replies ("201 Created" with the cookie).
    void uploadFile(const std::string& path, const std::string& rangeHeader, HTTPPacket* request,
                    const std::string& sessionId, IoSession* session);

private:
    // The session id the request is served under: its cookie's, when the table holds it as an admin
    // login, else a new one for valid Basic credentials; "" when it is not authenticated.
    std::string authenticate(const HttpParser& parser);
    // The same check without entering anything in the session table.
    bool isAuthenticated(const HttpParser& parser) const;
    // QueryUploadUpgradeFileSize and UploadUpgradeFile: the file named by segment 3 in the upgrade folder.
    void serveUpgradeFile(const std::vector<std::string>& pieces, HTTPPacket* request, const std::string& range,
                          const std::string& sessionId, IoSession* session);
    // QueryVodFileSize and UploadVodFile: segment 3 the VOD application, the rest its file.
    void serveVodFile(const std::vector<std::string>& pieces, HTTPPacket* request, const std::string& range,
                      const std::string& sessionId, IoSession* session);

    const ServerStartupInfo& m_settings;
    HttpSessionTable& m_sessions;
};
