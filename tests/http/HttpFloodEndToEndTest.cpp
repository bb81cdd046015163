// The built zelkhub under a flood of pipelined web requests that are never read: another user's request
// is answered within a few rounds of the flooded loops beyond what the same page costs from a server
// spared the flood, since a flooding connection takes its turn in each round of its loop beside the other
// user's instead of before it. The rounds are timed at the same moments by a flooding connection that
// reads its answers, and the spared server is asked in turn with the flooded one, so that a machine busy
// with other work slows the figure and its bound alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpConnection.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/ReplyTiming.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// The flood: this many connections, each pipelining this many requests and reading none of the replies
// (half the connections of a flood that stalled a release build's other users for a second, since the
// server under test is the sanitized one, several times slower per request).
constexpr int kFloodConnections = 100;
constexpr int kFloodRequests = 20000;
// The page the other user asks for.
constexpr size_t kPageBytes = 4096;
// The other user's requests, each on a connection of its own: so many for each figure.
constexpr int kSamples = 15;
// The rounds of a flooded loop that the flood may add to the other user's reply: its connection is taken
// on, then read in its first turn, and its reply leaves in the round after. What the reply costs besides
// (connecting, the page read from disk, each wake-up waiting for a processor on a crowded machine) is the
// spared server's figure.
constexpr double kRounds = 5;
// Rounds are not all alike, and a burst of other work can still land on one figure; a loop that serves a
// flooding connection before the other user's is slow in every figure, so the test takes the figure again
// before it fails.
constexpr int kFigures = 3;

// The CPU time the process has used so far, in clock ticks.
long cpuTicks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}

// Connections that pipeline requests without reading, and one more that pipelines them as well but
// reads its answers as they come: a thread writes each its requests as the server takes them, until all
// are written or the flood is stopped, and counts the reading one's answers. The reading connection
// gets its round's worth of answers (HttpConnection::kRequestsPerRound) each time its loop comes round
// to it, so its answers tell how long a round of a flooded loop takes at that moment, on a machine
// however busy.
class Flood {
public:
    Flood(int port, const std::string& target, int connections, int requests) {
        const std::string request = getRequest(target);
        for (int i = 0; i < requests; ++i) m_requests += request;
        for (int i = 0; i <= connections; ++i) {
            const int fd = testsupport::connectLoopback(port);
            if (fd < 0) continue;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            m_sockets.push_back({fd, 0});
        }
        m_writer = std::thread([this] { write(); });
    }
    ~Flood() {
        m_stop = true;
        m_writer.join();
        for (const Socket& socket : m_sockets) ::close(socket.fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // The connections that do not read (the reading one is not counted).
    size_t connections() const { return m_sockets.empty() ? 0 : m_sockets.size() - 1; }
    // Request bytes the server has taken from all the connections so far.
    size_t bytesTaken() const { return m_taken.load(); }
    // Answers the reading connection has had so far.
    size_t answersRead() const { return m_answers.load(); }

private:
    struct Socket {
        int fd;
        size_t sent;
    };
    void write() {
        std::string unread;  // the reading connection's bytes after its last whole header
        while (!m_stop.load()) {
            std::vector<pollfd> ready;
            for (size_t i = 0; i < m_sockets.size(); ++i) {
                const short reads = i == kReading ? POLLIN : 0;
                const short writes = m_sockets[i].sent < m_requests.size() ? POLLOUT : 0;
                if (reads | writes) ready.push_back({m_sockets[i].fd, static_cast<short>(reads | writes), 0});
            }
            if (ready.empty() || ::poll(ready.data(), ready.size(), 50) <= 0) continue;
            for (Socket& socket : m_sockets) {
                if (socket.sent >= m_requests.size()) continue;
                const ssize_t count = ::send(socket.fd, m_requests.data() + socket.sent, m_requests.size() - socket.sent,
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                if (count <= 0) continue;
                socket.sent += static_cast<size_t>(count);
                m_taken += static_cast<size_t>(count);
            }
            char piece[65536];
            const ssize_t count = ::recv(m_sockets[kReading].fd, piece, sizeof(piece), MSG_DONTWAIT);
            if (count <= 0) continue;
            unread.append(piece, static_cast<size_t>(count));
            size_t end;
            while ((end = unread.find("\r\n\r\n")) != std::string::npos) {
                unread.erase(0, end + 4);
                ++m_answers;
            }
        }
    }

    static constexpr size_t kReading = 0;  // the reading connection's place among the sockets
    std::string m_requests;
    std::vector<Socket> m_sockets;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_taken{0};
    std::atomic<size_t> m_answers{0};
    std::thread m_writer;
};

// The other user's replies from the flooded server and the spared one, asked in turn, and the rounds of
// the flooded loop meanwhile.
struct Figure {
    RepliesInTurn replies;
    double rounds = 0;
    double roundMs = 0;
    double busyCores = 0;  // the flooded server's, for the record

    double boundMs() const { return replies.baselineMs + kRounds * roundMs; }
};

Figure measure(const Flood& flood, const RtmpTestServer& server, int sparedPort) {
    Figure figure;
    const long ticksBefore = cpuTicks(server.pid());
    const size_t answersBefore = flood.answersRead();
    const auto measured = Clock::now();
    figure.replies = medianRepliesInTurn(server.httpPort(), sparedPort, "/index.html", kPageBytes, kSamples);
    const double seconds = std::chrono::duration<double>(Clock::now() - measured).count();
    figure.busyCores = static_cast<double>(cpuTicks(server.pid()) - ticksBefore) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    figure.rounds = static_cast<double>(flood.answersRead() - answersBefore) / HttpConnection::kRequestsPerRound;
    figure.roundMs = 1000 * seconds / std::max(figure.rounds, 1.0);
    return figure;
}

// A server with the web folder of the other user's page and of the flood's, logging as shipped.
std::unique_ptr<RtmpTestServer> webServer() {
    RtmpTestServer::Options options;
    options.debugLog = false;
    auto server = std::make_unique<RtmpTestServer>(options);
    if (server->httpStarted() && ::mkdir(server->file("web").c_str(), 0755) == 0) {
        testsupport::writeWholeFile(server->file("web/index.html"), std::string(kPageBytes, 'p'));
        testsupport::writeWholeFile(server->file("web/small.html"), "small");
    }
    return server;
}

TEST(HttpFloodEndToEndTest, AnotherUsersReplyStaysQuickUnderAPipelinedFlood) {
    // The flood goes to the first; the second, without one, gives what the page costs at the same moments.
    const std::unique_ptr<RtmpTestServer> server = webServer();
    const std::unique_ptr<RtmpTestServer> spared = webServer();
    ASSERT_GT(replyMs(server->httpPort(), "/index.html", kPageBytes), 0) << "the page is served: " << server->log();
    ASSERT_GT(replyMs(spared->httpPort(), "/index.html", kPageBytes), 0) << "the page is served: " << spared->log();

    const struct {
        const char* name;
        const char* target;  // what the flood asks for
    } floods[] = {
        {"a small page", "/small.html"},
        {"a page that is not there", "/missing.html"},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        Flood flood(server->httpPort(), f.target, kFloodConnections, kFloodRequests);
        ASSERT_EQ(flood.connections(), static_cast<size_t>(kFloodConnections));
        // Under way: the server is reading the flood and answering the reading connection.
        ASSERT_TRUE(testsupport::eventually([&] {
            return flood.bytesTaken() > 4u * 1024 * 1024 && flood.answersRead() > 0;
        }));
        Figure figure;
        for (int taken = 0; taken < kFigures; ++taken) {
            figure = measure(flood, *server, spared->httpPort());
            std::printf("flood of %s: another user's reply %.1f ms (%.1f ms from the spared server), a round of "
                        "a flooded loop %.1f ms (%.0f rounds meanwhile), %.1f cores busy\n",
                        f.name, figure.replies.measuredMs, figure.replies.baselineMs, figure.roundMs, figure.rounds,
                        figure.busyCores);
            if (figure.replies.measuredMs <= figure.boundMs()) break;
        }

        // The flood went on while the other user asked: the reading connection kept being answered.
        EXPECT_GE(figure.rounds, 2) << "the flood was not being served while the other user asked";
        ASSERT_GT(figure.replies.measuredMs, 0) << "the other user got no whole reply";
        // Its request is read in its connection's first turn: within a few rounds of its loop, measured
        // at the same time, beyond what the page costs without the flood, and no longer for a busier
        // machine.
        EXPECT_LE(figure.replies.measuredMs, figure.boundMs())
            << "a round " << figure.roundMs << " ms, the other user's reply " << figure.replies.measuredMs
            << " ms, from the spared server " << figure.replies.baselineMs << " ms";
    }
}

}  // namespace
