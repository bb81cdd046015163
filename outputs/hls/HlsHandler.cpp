#include "outputs/hls/HlsHandler.h"

#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "http/HttpSessionTable.h"
#include "netlib/IoSession.h"
#include "netlib/OpenedFile.h"
#include "outputs/hls/HlsFileCache.h"
#include "outputs/hls/HlsPlaylist.h"
#include "outputs/hls/HlsSegmentWriter.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStreamManager.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kPieceBytes = 64 * 1024;
const char* const kNotFound = "404 Not Found";

std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// The body in slices of the shared bytes, which every player's send queue points at instead of
// holding a copy; the connection queues each as its send queue has room.
void sendShared(HttpConnection& connection, const SharedBytesRef& bytes) {
    for (int at = 0; at < bytes->size(); at += kPieceBytes) {
        connection.queueShared(bytes, at, std::min(kPieceBytes, bytes->size() - at));
    }
}

}  // namespace

void HlsHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    const HttpParser& parser = *request->parsed();
    const std::string path = parser.getUrl().substr(getUrlPrefix().size());
    if (path.empty()) {
        logDebug("hlshandler url is null");
        sendStatus(session, kNotFound);
        return;
    }
    const std::string cookieId = getCookieValue(parser.getCookie(), kSessionCookie);
    const std::vector<std::string> parts = splitPath(path);
    const bool playlist = path.find(".m3u8") != std::string::npos;
    // application / stream (which may hold '/') / file
    if (parts.size() < 3 || parts[0].empty() || (!playlist && hlsSegmentSequence(parts.back()) == 0)) {
        logDebug("url is not correct %s", parser.getUrl().c_str());
        sendStatus(session, kNotFound);
        return;
    }
    const std::string app = parts[0];
    const std::string stream = joinSegments(std::vector<std::string>(parts.begin(), parts.end() - 1), 1);
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    // One look-up in the registry for a request that is served (a stream that is not there has no HLS
    // either); which of the two it was is asked only for the log line of a refusal.
    if (!registry.getStreamStatus(1, app, stream, "")) {
        if (!registry.exists(app, stream)) {
            logDebug("live doesn't exist %s/%s", app.c_str(), stream.c_str());
        } else {
            logDebug("HLS is disabled %s/%s", app.c_str(), stream.c_str());
        }
        sendStatus(session, kNotFound);
        return;
    }
    const std::string fileName = playlist ? HlsSegmentWriter::kPlaylistName : parts.back();
    // Playlists and segments are answered from the files' cache, whose keys the writers made with the
    // checked join of the same names: a check of the name alone suffices, with no look-up on disk.
    const std::optional<std::string> file = joinNameUnresolved(hlsDataRoot(), app + "/" + stream + "/" + fileName);
    if (!file) {
        logDebug("url is not correct %s", parser.getUrl().c_str());
        sendStatus(session, kNotFound);
        return;
    }
    std::string sessionId;
    if (playlist) {
        sessionId = registerViewer(cookieId, app, stream, session);
    } else if (!cookieId.empty() && m_sessions.contains(cookieId, HttpSessionTable::Kind::kHlsViewer)) {
        // A segment keeps its viewer's id alive; any other cookie is not echoed back.
        m_sessions.touch(cookieId, HttpSessionTable::Kind::kHlsViewer);
        sessionId = cookieId;
    }
    const HlsFileCache::Found found = HlsFileCache::getInstance().find(*file);
    // A segment leaves as a file range: from its sealed file of memory, or, once it has left memory, from
    // its file when that is whole on disk.
    std::shared_ptr<OpenedFile> segment = found.inMemory;
    if (found.where == HlsFileCache::Found::Where::kFile) {
        segment = OpenedFile::open(*file);
        if (segment && segment->size() != found.size) segment = nullptr;
    }
    if (!found.bytes && !segment) {
        logDebug("HLS file doesn't exist %s", file->c_str());
        sendStatus(session, kNotFound);
        return;
    }
    const std::string type = playlist ? "application/x-mpegurl" : "video/mp2t";
    writeText(session, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nSet-Cookie: " + kSessionCookie + "=" +
                           sessionId + "; HttpOnly\r\nContent-Length: " + std::to_string(found.size) + "\r\n" +
                           connectionLine(request->closesConnection) + "\r\n\r\n");
    auto* connection = static_cast<HttpConnection*>(session->getAttribute(HttpConnection::kAttribute));
    if (request->head || connection == nullptr) return;  // no body, or the session is closing
    if (found.bytes) {
        sendShared(*connection, found.bytes);
    } else {
        connection->sendFileBody(segment, 0, found.size, nullptr, false);
    }
}

std::string HlsHandler::registerViewer(const std::string& cookieId, const std::string& app, const std::string& stream,
                                       IoSession* session) {
    if (!cookieId.empty() && m_sessions.contains(cookieId, HttpSessionTable::Kind::kHlsViewer)) {
        m_statistics.touchBySession(cookieId);
        m_sessions.touch(cookieId, HttpSessionTable::Kind::kHlsViewer);
        return cookieId;
    }
    // An id the table does not hold as an HLS viewer's is never taken over (it may be an admin
    // session's, or made up): players behind one address share that address's viewer, else a new one.
    const std::string ip = session->getRemoteIp();
    if (!m_statistics.findHlsUserId(ip).empty()) {
        const std::string shared = m_statistics.findHlsSession(ip);
        if (m_sessions.contains(shared, HttpSessionTable::Kind::kHlsViewer)) {
            m_statistics.touchById(m_statistics.findHlsUserId(ip));
            m_sessions.touch(shared, HttpSessionTable::Kind::kHlsViewer);
            return shared;
        }
    }
    ClientUserInfo viewer;
    viewer.ip = ip;
    viewer.type = ClientUserInfo::kHlsViewer;
    viewer.appname = app;
    viewer.livename = stream;
    viewer.liveId = ClientBroadcastStreamManager::getInstance().getLiveId(app, stream);
    viewer.session = "HLS_" + ServerUtil::newGuidString();
    viewer.setConnectTime(LocalDateTime::now());
    m_statistics.addUserInfo(viewer);
    m_sessions.touch(viewer.session, HttpSessionTable::Kind::kHlsViewer);
    return viewer.session;
}
