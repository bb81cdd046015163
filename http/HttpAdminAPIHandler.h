#pragma once

#include <functional>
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
// wait minutes for the transfer program), or on its event loop for what answersAtOnce admits (a refused
// login, the advertisement name); several connections at once. File sizes and uploads run on the disk
// threads, as calls on the file (the upgrade folder for its files), and their replies on the line. The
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
    // On the disk threads, as a call on `name`: `pathOf` gives the file's path (it may look at the disk;
    // "" refuses the request with "400 Bad Request"), whose size is answered (QueryVodFileSize,
    // QueryUploadUpgradeFileSize) or into which the request body is written at the offset the Range value
    // ("bytes=<start>-[<end>]") names, or as a new file without one ("201 Created" with the cookie).
    void serveFileOnDisk(const std::string& name, std::function<std::string()> pathOf, const std::string& command,
                         HTTPPacket* request, const std::string& range, const std::string& sessionId,
                         IoSession* session);

    const ServerStartupInfo& m_settings;
    HttpSessionTable& m_sessions;
};
