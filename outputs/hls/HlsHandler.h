#pragma once

#include <cstdint>
#include <string>

#include "http/HttpUrlHandler.h"

class HttpSessionTable;
class StatisticManager;

// The /hls/<application>/<stream>/<file> handler: serves the playlist ("...m3u8" names always give
// stream.m3u8) and the segments out-N.ts of a running stream with HLS output, from the HLS file cache
// (a segment as a file range by sendfile, of its sealed file of memory or, beyond the cache's memory
// bound, of its file), under the connection's send-queue back-pressure. Other names of the folder
// (recordings share it) are not served. A playlist request registers or refreshes the player as an HLS viewer: its ZLK_SESSION_ID
// cookie counts only when the session table holds it as an HLS id; otherwise the player gets the id of
// the HLS viewer of its address, or a fresh "HLS_" id.
//
// Threads: what the cache holds in memory is answered on the event loop; a segment that has left memory
// is answered on the connection's delivery line, once its file has been opened on the disk threads (a
// call named by the file, so a disk that does not answer holds only the requests for its files).
class HlsHandler : public HttpUrlHandler {
public:
    // The table and statistics are not owned.
    HlsHandler(HttpSessionTable& sessions, StatisticManager& statistics) : m_sessions(sessions), m_statistics(statistics) {}

    std::string getUrlPrefix() const override { return "/hls/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    // Everything but a segment that has left memory: that one's file is opened first, on the disk threads.
    bool answersAtOnce(const HTTPPacket& request) const override;

private:
    // The session id the playlist reply carries, with the viewer registered or refreshed.
    std::string registerViewer(const std::string& cookieId, const std::string& app, const std::string& stream,
                               IoSession* session);
    // On the connection's line: the segment's file `file` is opened on the disk threads, then the 200 reply
    // (`header`, and the file's `size` bytes unless `head`) goes out, or "404 Not Found" when the file is
    // not the segment whole. Nothing once the session has no connection (it is closing).
    static void answerFromFile(IoSession* session, const std::string& file, int64_t size, std::string header, bool head);

    HttpSessionTable& m_sessions;
    StatisticManager& m_statistics;
};
