#include "outputs/hls/HlsHandler.h"

#include "common/Log.h"
#include "common/PathJoin.h"
#include "common/ServerUtil.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpParser.h"
#include "http/HttpReplies.h"
#include "http/HttpSessionTable.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/IoSession.h"
#include "netlib/OpenedFile.h"
#include "netlib/SessionRef.h"
#include "outputs/hls/HlsFileCache.h"
#include "outputs/hls/HlsPlaylist.h"
#include "outputs/hls/HlsSegmentWriter.h"
#include "server/stats/ClientUserInfo.h"
#include "server/stats/StatisticManager.h"
#include "streams/ClientBroadcastStreamManager.h"

#include <algorithm>
#include <optional>
#include <utility>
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

// What a request's path below /hls/ names: application / stream (which may hold '/') / file.
struct HlsTarget {
    std::string app;
    std::string stream;
    bool playlist = false;
    // The file's key in the files' cache, which the writers made with the checked join of the same
    // names: a check of the name alone suffices, with no look-up on disk. Nothing for a refused name.
    std::optional<std::string> file;
};

// Nothing when the path names no playlist or segment of a stream.
std::optional<HlsTarget> targetOf(const std::string& path) {
    const std::vector<std::string> parts = splitPath(path);
    HlsTarget target;
    target.playlist = path.find(".m3u8") != std::string::npos;
    if (parts.size() < 3 || parts[0].empty() || (!target.playlist && hlsSegmentSequence(parts.back()) == 0)) {
        return std::nullopt;
    }
    target.app = parts[0];
    target.stream = HttpUrlHandler::joinSegments(std::vector<std::string>(parts.begin(), parts.end() - 1), 1);
    const std::string fileName = target.playlist ? HlsSegmentWriter::kPlaylistName : parts.back();
    target.file = joinNameUnresolved(hlsDataRoot(), target.app + "/" + target.stream + "/" + fileName);
    return target;
}

// What answersAtOnce found for the request it let the event loop answer, taken by that answer, which
// follows at once on the same thread: the reply serves what the choice saw, also when the segment has
// left memory in between (which would need the disk, and the line). Each loop thread has its own, which
// the next request it answers takes or clears.
struct FoundAtOnce {
    const HTTPPacket* request = nullptr;
    std::string file;
    HlsFileCache::Found found;
};
thread_local FoundAtOnce foundAtOnce;

// What answersAtOnce left on this thread for `request`; nothing for another request, or on a line.
std::optional<FoundAtOnce> takeFoundAtOnce(const HTTPPacket* request) {
    FoundAtOnce taken = std::move(foundAtOnce);
    foundAtOnce = FoundAtOnce();
    if (taken.request != request) return std::nullopt;
    return taken;
}

// The body in slices of the shared bytes, which every player's send queue points at instead of
// holding a copy; the connection queues each as its send queue has room.
void sendShared(HttpConnection& connection, const SharedBytesRef& bytes) {
    for (int at = 0; at < bytes->size(); at += kPieceBytes) {
        connection.queueShared(bytes, at, std::min(kPieceBytes, bytes->size() - at));
    }
}

}  // namespace

bool HlsHandler::answersAtOnce(const HTTPPacket& request) const {
    foundAtOnce = FoundAtOnce();
    const std::optional<HlsTarget> target = targetOf(request.parsed()->getUrl().substr(getUrlPrefix().size()));
    if (!target || !target->file || target->playlist) return true;  // a refusal, or a playlist: in memory
    HlsFileCache::Found found = HlsFileCache::getInstance().find(*target->file);
    if (found.where == HlsFileCache::Found::Where::kFile) return false;
    foundAtOnce = FoundAtOnce{&request, *target->file, std::move(found)};
    return true;
}

void HlsHandler::handleRequest(HTTPPacket* request, IoSession* session) {
    std::optional<FoundAtOnce> carried = takeFoundAtOnce(request);
    const HttpParser& parser = *request->parsed();
    const std::string path = parser.getUrl().substr(getUrlPrefix().size());
    if (path.empty()) {
        logDebug("hlshandler url is null");
        sendStatus(session, kNotFound);
        return;
    }
    const std::string cookieId = getCookieValue(parser.getCookie(), kSessionCookie);
    const std::optional<HlsTarget> target = targetOf(path);
    if (!target) {
        logDebug("url is not correct %s", parser.getUrl().c_str());
        sendStatus(session, kNotFound);
        return;
    }
    const std::string& app = target->app;
    const std::string& stream = target->stream;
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
    if (!target->file) {
        logDebug("url is not correct %s", parser.getUrl().c_str());
        sendStatus(session, kNotFound);
        return;
    }
    const std::string& file = *target->file;
    std::string sessionId;
    if (target->playlist) {
        sessionId = registerViewer(cookieId, app, stream, session);
    } else if (!cookieId.empty() && m_sessions.contains(cookieId, HttpSessionTable::Kind::kHlsViewer)) {
        // A segment keeps its viewer's id alive; any other cookie is not echoed back.
        m_sessions.touch(cookieId, HttpSessionTable::Kind::kHlsViewer);
        sessionId = cookieId;
    }
    const HlsFileCache::Found found =
        carried && carried->file == file ? std::move(carried->found) : HlsFileCache::getInstance().find(file);
    const std::string type = target->playlist ? "application/x-mpegurl" : "video/mp2t";
    std::string header = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nSet-Cookie: " + kSessionCookie + "=" +
                         sessionId + "; HttpOnly\r\nContent-Length: " + std::to_string(found.size) + "\r\n" +
                         connectionLine(request->closesConnection) + "\r\n\r\n";
    // A segment leaves as a file range: from its sealed file of memory, or, once it has left memory, from
    // its file when that is whole on disk.
    if (found.where == HlsFileCache::Found::Where::kFile) {
        answerFromFile(session, file, found.size, std::move(header), request->head);
        return;
    }
    if (!found.bytes && !found.inMemory) {
        logDebug("HLS file doesn't exist %s", file.c_str());
        sendStatus(session, kNotFound);
        return;
    }
    writeText(session, header);
    const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
    if (request->head || !connection) return;  // no body, or the session is closing
    if (found.bytes) {
        sendShared(*connection, found.bytes);
    } else {
        connection->sendFileBody(found.inMemory, 0, found.size, nullptr, false);
    }
}

void HlsHandler::answerFromFile(IoSession* session, const std::string& file, int64_t size, std::string header,
                                bool head) {
    const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
    if (!connection) return;
    auto opened = std::make_shared<std::shared_ptr<OpenedFile>>();
    auto asked = std::make_shared<bool>(false);
    connection->continueWith([held = SessionRef(session), file, size, header = std::move(header), head, opened, asked] {
        if (!*asked) {
            *asked = true;
            // Counted with the client from its open on, whether or not a range of it is queued.
            return HttpDeliveryLine::Next::afterDiskJob(
                file, [file, opened, client = held->clientFiles()] {
                    *opened = ClientFileCharge::heldBy(client, OpenedFile::open(file));
                },
                [held] { writeText(held.get(), diskNotAnsweringReplyText()); });
        }
        IoSession* const served = held.get();
        std::shared_ptr<OpenedFile> segment = std::move(*opened);
        if (!segment || segment->size() != size) {
            logDebug("HLS file doesn't exist %s", file.c_str());
            sendStatus(served, kNotFound);
            return HttpDeliveryLine::Next::done();
        }
        writeText(served, header);
        const std::shared_ptr<HttpConnection> current = HttpConnection::of(served);
        if (!head && current) current->sendFileBody(segment, 0, size, nullptr, false);
        return HttpDeliveryLine::Next::done();
    });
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
