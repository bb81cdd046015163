// Light HLS load: N players of one live playlist in one process, on epoll. Not a test; run by
// bench/hls_players.sh (or by hand) against any HTTP server:
//
//   bench_hls_load --url http://127.0.0.1:8080/hls/live/stream/stream.m3u8 --clients N [--seconds 40]
//                  [--poll-ms 1000] [--ramp-seconds 2]
//
// Each player keeps one keep-alive connection (opened again when the server closes it), fetches the
// playlist every poll interval, and then, in order, every segment it has not fetched yet, starting at
// the newest one of its first playlist; it sends back the cookie it was given, as a browser does, and
// discards the segments' bytes. A segment is late when its last byte came more than the playlist's
// target duration after the playlist that first listed it; a segment is missed when the playlist had
// dropped it before the player asked for it.
//
// Prints one line of key=value pairs: clients, fed (players with segments, none late, none missed and
// no errors), segments, playlists, bytes, missed, late, errors (failed connections and replies other
// than 200), max_fetch_ms (longest request-to-last-byte of a segment).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Url {
    std::string host;
    int port = 80;
    std::string path;
};

bool parseUrl(const std::string& text, Url& url) {
    const std::string prefix = "http://";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = text.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    const std::string hostPort = rest.substr(0, slash);
    const size_t colon = hostPort.find(':');
    url.host = hostPort.substr(0, colon);
    if (colon != std::string::npos) url.port = std::atoi(hostPort.c_str() + colon + 1);
    url.path = rest.substr(slash);
    return true;
}

struct Segment {
    uint32_t sequence;
    std::string path;
    int64_t listedNs;  // when the playlist that first listed it arrived
};

struct Playlist {
    uint32_t firstSequence = 0;
    int targetSeconds = 0;
    std::vector<std::string> uris;
};

Playlist parsePlaylist(const std::string& text) {
    Playlist playlist;
    std::istringstream lines(text);
    std::string line;
    const std::string sequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
    const std::string targetTag = "#EXT-X-TARGETDURATION:";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, sequenceTag.size(), sequenceTag) == 0) {
            playlist.firstSequence = static_cast<uint32_t>(std::strtoul(line.c_str() + sequenceTag.size(), nullptr, 10));
        } else if (line.compare(0, targetTag.size(), targetTag) == 0) {
            playlist.targetSeconds = std::atoi(line.c_str() + targetTag.size());
        } else if (!line.empty() && line[0] != '#') {
            playlist.uris.push_back(line);
        }
    }
    return playlist;
}

// The request path of a playlist entry: absolute URLs lose scheme and host, relative ones join the
// playlist's folder.
std::string segmentPath(const std::string& uri, const std::string& playlistPath) {
    if (uri.compare(0, 7, "http://") == 0) {
        const size_t slash = uri.find('/', 7);
        return slash == std::string::npos ? "/" : uri.substr(slash);
    }
    if (!uri.empty() && uri[0] == '/') return uri;
    return playlistPath.substr(0, playlistPath.rfind('/') + 1) + uri;
}

struct Totals {
    int fed = 0;
    int64_t segments = 0;
    int64_t playlists = 0;
    int64_t bytes = 0;
    int64_t missed = 0;
    int64_t late = 0;
    int64_t errors = 0;
    int64_t maxFetchNs = 0;
};

class Player {
public:
    Player(const Url& url, int epoll, int64_t firstPollNs) : m_url(url), m_epoll(epoll), m_nextPollNs(firstPollNs) {}

    // Starts the playlist request when the player is idle and its poll is due.
    void pollIfDue(int64_t now) {
        if (m_busy || now < m_nextPollNs) return;
        m_nextPollNs = now + s_pollNs;
        request(m_url.path, false);
    }

    void onReadable(char* buffer, size_t capacity) {
        while (true) {
            const ssize_t got = ::recv(m_fd, buffer, capacity, 0);
            if (got > 0) {
                consume(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
            // The server closed: a reply cut short is an error; the next request connects again.
            if (m_busy) fail();
            closeConnection();
            return;
        }
    }

    void addTo(Totals& totals) const {
        totals.segments += m_segments;
        totals.playlists += m_playlists;
        totals.bytes += m_bytes;
        totals.missed += m_missed;
        totals.late += m_late;
        totals.errors += m_errors;
        totals.maxFetchNs = std::max(totals.maxFetchNs, m_maxFetchNs);
        if (m_segments > 0 && m_missed == 0 && m_late == 0 && m_errors == 0) ++totals.fed;
    }

    static int64_t s_pollNs;

private:
    void request(const std::string& path, bool segment) {
        if (m_fd < 0 && !connectToServer()) {
            ++m_errors;
            return;
        }
        std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + m_url.host + ":" + std::to_string(m_url.port) +
                           "\r\nUser-Agent: bench_hls_load\r\nAccept: */*\r\n";
        if (!m_cookie.empty()) text += "Cookie: " + m_cookie + "\r\n";
        text += "\r\n";
        // A request of a few hundred bytes always fits an idle connection's socket buffer.
        if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            ++m_errors;
            closeConnection();
            return;
        }
        m_busy = true;
        m_segmentReply = segment;
        m_requestNs = nowNs();
        m_head.clear();
        m_body.clear();
        m_bodyLeft = -1;
    }

    bool connectToServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_url.port));
        ::inet_pton(AF_INET, m_url.host.c_str(), &address.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            closeConnection();
            return false;
        }
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = this;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &event);
        return true;
    }

    void closeConnection() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_busy = false;
    }

    void fail() {
        ++m_errors;
        m_busy = false;
        m_queue.clear();
    }

    void consume(const char* bytes, size_t length) {
        while (length > 0 && m_busy) {
            if (m_bodyLeft < 0) {
                const size_t before = m_head.size();
                m_head.append(bytes, length);
                const size_t end = m_head.find("\r\n\r\n");
                if (end == std::string::npos) return;
                const size_t used = end + 4 - before;
                bytes += used;
                length -= used;
                m_head.resize(end + 2);
                readHead();
                continue;
            }
            const size_t take = std::min(length, static_cast<size_t>(m_bodyLeft));
            if (!m_segmentReply) m_body.append(bytes, take);
            m_bytes += static_cast<int64_t>(take);
            m_bodyLeft -= static_cast<int64_t>(take);
            bytes += take;
            length -= take;
            if (m_bodyLeft == 0) finishReply();
        }
    }

    // The status, length, cookie and keep-alive of a reply head.
    void readHead() {
        m_status = std::atoi(m_head.c_str() + m_head.find(' ') + 1);
        m_bodyLeft = 0;
        m_closeAfter = false;
        std::istringstream lines(m_head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            const size_t valueAt = line.find_first_not_of(' ', colon + 1);
            const std::string value = valueAt == std::string::npos ? "" : line.substr(valueAt);
            if (name == "content-length") m_bodyLeft = std::atoll(value.c_str());
            if (name == "set-cookie") m_cookie = value.substr(0, value.find(';'));
            if (name == "connection" && (value == "close" || value == "Close")) m_closeAfter = true;
        }
        if (m_bodyLeft == 0) finishReply();
    }

    void finishReply() {
        m_busy = false;
        const int64_t now = nowNs();
        if (m_status != 200) {
            fail();
        } else if (m_segmentReply) {
            const Segment& done = m_queue.front();
            ++m_segments;
            m_maxFetchNs = std::max(m_maxFetchNs, now - m_requestNs);
            if (now - done.listedNs > m_targetNs) ++m_late;
            m_queue.pop_front();
        } else {
            ++m_playlists;
            takePlaylist(parsePlaylist(m_body), now);
        }
        if (m_closeAfter) closeConnection();
        if (!m_queue.empty()) request(m_queue.front().path, true);
    }

    void takePlaylist(const Playlist& playlist, int64_t now) {
        if (playlist.uris.empty()) return;
        m_targetNs = std::max(1, playlist.targetSeconds) * int64_t{1000000000};
        const uint32_t last = playlist.firstSequence + static_cast<uint32_t>(playlist.uris.size()) - 1;
        // The first playlist: start at its newest segment.
        if (m_lastQueued == 0) m_lastQueued = last - 1;
        if (playlist.firstSequence > m_lastQueued + 1) m_missed += playlist.firstSequence - m_lastQueued - 1;
        for (uint32_t sequence = std::max(playlist.firstSequence, m_lastQueued + 1); sequence <= last; ++sequence) {
            m_queue.push_back({sequence, segmentPath(playlist.uris[sequence - playlist.firstSequence], m_url.path), now});
        }
        m_lastQueued = std::max(m_lastQueued, last);
    }

    const Url& m_url;
    const int m_epoll;
    int m_fd = -1;
    int64_t m_nextPollNs;
    std::string m_cookie;

    bool m_busy = false;  // a request is out
    bool m_segmentReply = false;
    bool m_closeAfter = false;
    int64_t m_requestNs = 0;
    int m_status = 0;
    std::string m_head;
    std::string m_body;       // a playlist's text
    int64_t m_bodyLeft = -1;  // -1 while the head is read

    std::deque<Segment> m_queue;  // segments to fetch, in order; the front one is being fetched
    uint32_t m_lastQueued = 0;
    int64_t m_targetNs = 0;

    int64_t m_segments = 0;
    int64_t m_playlists = 0;
    int64_t m_bytes = 0;
    int64_t m_missed = 0;
    int64_t m_late = 0;
    int64_t m_errors = 0;
    int64_t m_maxFetchNs = 0;
};

int64_t Player::s_pollNs = 1000000000;

}  // namespace

int main(int argc, char** argv) {
    std::string urlText;
    int clients = 200;
    double seconds = 40;
    double rampSeconds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--url") urlText = argv[i + 1];
        else if (option == "--clients") clients = std::atoi(argv[i + 1]);
        else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (option == "--poll-ms") Player::s_pollNs = std::atoll(argv[i + 1]) * 1000000;
        else if (option == "--ramp-seconds") rampSeconds = std::atof(argv[i + 1]);
    }
    Url url;
    if (!parseUrl(urlText, url) || clients < 1) {
        std::fprintf(stderr, "usage: %s --url http://HOST:PORT/PATH.m3u8 --clients N [--seconds S] [--poll-ms MS] "
                             "[--ramp-seconds S]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int epoll = ::epoll_create1(0);
    const int64_t start = nowNs();
    std::vector<Player> players;
    players.reserve(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        players.emplace_back(url, epoll, start + static_cast<int64_t>(rampSeconds * 1e9 * i / clients));
    }
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    std::vector<char> buffer(256 * 1024);
    std::vector<epoll_event> events(256);
    for (int64_t now = start; now < end; now = nowNs()) {
        for (Player& player : players) player.pollIfDue(now);
        const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 5);
        for (int i = 0; i < ready; ++i) static_cast<Player*>(events[i].data.ptr)->onReadable(buffer.data(), buffer.size());
    }
    Totals totals;
    for (const Player& player : players) player.addTo(totals);
    std::printf("clients=%d fed=%d segments=%lld playlists=%lld bytes=%lld missed=%lld late=%lld errors=%lld "
                "max_fetch_ms=%.1f\n",
                clients, totals.fed, static_cast<long long>(totals.segments), static_cast<long long>(totals.playlists),
                static_cast<long long>(totals.bytes), static_cast<long long>(totals.missed),
                static_cast<long long>(totals.late), static_cast<long long>(totals.errors), totals.maxFetchNs / 1e6);
    return 0;
}
