#pragma once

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
class HlsHandler : public HttpUrlHandler {
public:
    // The table and statistics are not owned.
    HlsHandler(HttpSessionTable& sessions, StatisticManager& statistics) : m_sessions(sessions), m_statistics(statistics) {}

    std::string getUrlPrefix() const override { return "/hls/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override;
    // Everything comes from the file cache and the tables in memory, or from one file opened and sent
    // as the peer takes it, as a web file is.
    bool answersAtOnce(const HTTPPacket&) const override { return true; }

private:
    // The session id the playlist reply carries, with the viewer registered or refreshed.
    std::string registerViewer(const std::string& cookieId, const std::string& app, const std::string& stream,
                               IoSession* session);

    HttpSessionTable& m_sessions;
    StatisticManager& m_statistics;
};
