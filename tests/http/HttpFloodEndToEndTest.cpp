// The built zelkhub under a flood of pipelined web requests that are never read: another user's request
// is answered about as fast as without the flood, since the loops that answer the flood take no lock
// that the other user's loop waits on, and a flooding connection takes its turn in each round of its
// loop beside the other user's instead of before it.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
// What a machine busy with other work may add to a reply beside the flood.
constexpr double kBusyMachineMarginMs = 500;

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

// Connections that pipeline requests without reading: a thread writes each its requests as the server
// takes them, until all are written or the flood is stopped.
class Flood {
public:
    Flood(int port, const std::string& target, int connections, int requests) {
        const std::string request = getRequest(target);
        for (int i = 0; i < requests; ++i) m_requests += request;
        for (int i = 0; i < connections; ++i) {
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

    size_t connections() const { return m_sockets.size(); }
    // Request bytes the server has taken from all the connections so far.
    size_t bytesTaken() const { return m_taken.load(); }

private:
    struct Socket {
        int fd;
        size_t sent;
    };
    void write() {
        while (!m_stop.load()) {
            std::vector<pollfd> ready;
            for (const Socket& socket : m_sockets) {
                if (socket.sent < m_requests.size()) ready.push_back({socket.fd, POLLOUT, 0});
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
        }
    }

    std::string m_requests;
    std::vector<Socket> m_sockets;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_taken{0};
    std::thread m_writer;
};

TEST(HttpFloodEndToEndTest, AnotherUsersReplyStaysQuickUnderAPipelinedFlood) {
    RtmpTestServer server(RtmpTestServer::Options{});
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ASSERT_EQ(::mkdir(server.file("web").c_str(), 0755), 0);
    testsupport::writeWholeFile(server.file("web/index.html"), std::string(kPageBytes, 'p'));
    testsupport::writeWholeFile(server.file("web/small.html"), "small");
    ASSERT_GT(replyMs(server.httpPort(), "/index.html", kPageBytes), 0) << "the page is served";

    const struct {
        const char* name;
        const char* target;  // what the flood asks for
    } floods[] = {
        {"a small page", "/small.html"},
        {"a page that is not there", "/missing.html"},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        const double quiet = medianReplyMs(server.httpPort(), "/index.html", kPageBytes, kSamples);
        ASSERT_GT(quiet, 0);

        Flood flood(server.httpPort(), f.target, kFloodConnections, kFloodRequests);
        ASSERT_EQ(flood.connections(), static_cast<size_t>(kFloodConnections));
        // Under way: the server is reading the flood.
        ASSERT_TRUE(testsupport::eventually([&] { return flood.bytesTaken() > 4u * 1024 * 1024; }));
        const long ticksBefore = cpuTicks(server.pid());
        const size_t takenBefore = flood.bytesTaken();
        const auto measured = Clock::now();
        const double flooded = medianReplyMs(server.httpPort(), "/index.html", kPageBytes, kSamples);
        const double seconds = std::chrono::duration<double>(Clock::now() - measured).count();
        const double busyCores =
            static_cast<double>(cpuTicks(server.pid()) - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
        const size_t floodBytes = flood.bytesTaken() - takenBefore;
        std::printf("flood of %s: another user's reply %.1f ms without it, %.1f ms during it; meanwhile the server "
                    "took %zu bytes of flood requests, %.1f cores busy\n",
                    f.name, quiet, flooded, floodBytes, busyCores);

        // The flood went on while the other user asked: the server kept reading its requests.
        EXPECT_GE(floodBytes, 1u << 20) << "the flood was not being served while the other user asked";
        ASSERT_GT(flooded, 0) << "the other user got no whole reply";
        // Within a few times its figure without the flood, with a margin for a loaded machine.
        EXPECT_LE(flooded, 5 * quiet + kBusyMachineMarginMs)
            << "without the flood " << quiet << " ms, during it " << flooded << " ms";
    }
}

}  // namespace
