// The RTMP, RTSP and HTTP ports of the built zelkhub close a connection that has not completed its
// handshake or sent its first request 10 s after it was taken on, well before the idle limit (30 s
// without traffic) would, and tell it in one line per address; a connection that has sent its first
// request stays until the idle limit.
#include "tests/support/Eventually.h"
#include "tests/support/LogLines.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/RtmpTestServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandshakeBlock = 1536;

// A connection of the test, what it sent, and when the server ended it.
struct Peer {
    const char* what;
    int port;
    int fd;
    Clock::time_point connected;
    long long closedAfterMs;  // -1 while open
};

// Reads what the peer was sent until the server ends the connection or `until`; true when it ended.
bool endsBefore(Peer& peer, Clock::time_point until) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{peer.fd, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(left)) <= 0) continue;
        if (::recv(peer.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) continue;
        peer.closedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - peer.connected).count();
        return true;
    }
}

// Whether the server still holds the connection: nothing says it ended (bytes waiting are read away).
bool stillOpen(const Peer& peer) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(peer.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

TEST(FirstMessageLimitEndToEnd, MediaPortsCloseAConnectionWithoutAWholeFirstMessageAfter10Seconds) {
    RtmpTestServer server{RtmpTestServer::Options{}};
    ASSERT_TRUE(server.httpStarted()) << server.log();

    const std::string rtspOptions =
        "OPTIONS " + server.rtspUrl("live/tv") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // C0 (version 3) and C1 (time, zero, random bytes): the server answers with S0, S1 and S2.
    const std::string c0c1 = std::string(1, '\x03') + std::string(kHandshakeBlock, '\x01');
    struct Case {
        const char* what;
        int port;
        std::string sent;
        bool completesRtmpHandshake;  // then reads S0-S2 and sends C2, and nothing more
    };
    const std::vector<Case> silent = {
        {"RTMP, nothing sent", server.port(), "", false},
        {"RTMP, C0 and C1 only", server.port(), c0c1, false},
        {"RTMP, the handshake and no message", server.port(), c0c1, true},
        {"RTSP, nothing sent", server.rtspPort(), "", false},
        {"RTSP, half a request", server.rtspPort(), rtspOptions.substr(0, 20), false},
        {"HTTP, nothing sent", server.httpPort(), "", false},
        {"HTTP, half a request", server.httpPort(), "GET /live/tv.flv HTTP/1.1\r\nHo", false},
    };
    std::vector<Peer> peers;
    for (const Case& c : silent) {
        Peer peer{c.what, c.port, testsupport::connectLoopback(c.port, 30000), Clock::now(), -1};
        ASSERT_GE(peer.fd, 0) << c.what;
        ASSERT_TRUE(c.sent.empty() || testsupport::sendEvery(peer.fd, c.sent)) << c.what;
        if (c.completesRtmpHandshake) {
            std::string answer;
            char buffer[4096];
            while (answer.size() < 1 + 2 * kHandshakeBlock) {
                const ssize_t got = ::recv(peer.fd, buffer, sizeof(buffer), 0);
                ASSERT_GT(got, 0) << c.what;
                answer.append(buffer, static_cast<size_t>(got));
            }
            // C2 echoes S1.
            ASSERT_TRUE(testsupport::sendEvery(peer.fd, answer.substr(1, kHandshakeBlock))) << c.what;
        }
        peers.push_back(peer);
    }
    // A client that asks at once, and then goes quiet, is left to the idle limit.
    Peer talking{"RTSP, OPTIONS answered", server.rtspPort(), testsupport::connectLoopback(server.rtspPort(), 30000),
                 Clock::now(), -1};
    ASSERT_GE(talking.fd, 0);
    ASSERT_TRUE(testsupport::sendEvery(talking.fd, rtspOptions));
    std::string answer;
    char byte;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(talking.fd, &byte, 1, 0) == 1) answer += byte;
    ASSERT_EQ(answer.rfind("RTSP/1.0 200", 0), 0u) << answer;

    // The idle limit would close them 30 to 40 s after they were taken on; the first-message limit
    // (looked at every second) 10 to 11 s after, with a margin for a loaded machine.
    const auto until = Clock::now() + std::chrono::seconds(25);
    for (Peer& peer : peers) {
        EXPECT_TRUE(endsBefore(peer, until)) << peer.what << " was not closed within 25 s";
        EXPECT_GE(peer.closedAfterMs, 9500) << peer.what;
    }
    EXPECT_TRUE(stillOpen(talking)) << "a connection that sent its request was closed with the silent ones";

    // Each port tells its closes in a line per address, written within a second of the first.
    for (const int port : {server.port(), server.rtspPort(), server.httpPort()}) {
        EXPECT_TRUE(testsupport::eventually([&] {
            return testsupport::hasLineWith(server.log(), {"port " + std::to_string(port) + " closed ",
                                                           " of client 127.0.0.1 that sent no whole request: ",
                                                           " at the limit of 10000 ms"});
        })) << port << "\n" << server.log();
    }
    for (Peer& peer : peers) ::close(peer.fd);
    ::close(talking.fd);
}

}  // namespace
