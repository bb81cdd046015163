/*
 * Tests the command channel's framing and the client that uses it over loopback TCP. Each frame is
 * a 4-byte big-endian count followed by that many bytes. A request is the command's frame, then a
 * key frame when one is sent, then the body's frame, and the reply is one frame. LoopbackTcpPeer
 * plays the server, reading frames with readFrame and answering with prepared bytes. The client's
 * send returns the reply body, or the empty string on every failure, including a peer that answers
 * too late for the per-call time-out.
 */
#include "common/CommandFrame.h"
#include "common/SendCommandClient.h"

#include "tests/support/FreePort.h"
#include "tests/support/LoopbackTcpPeer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

using testsupport::LoopbackTcpPeer;
using testsupport::readExactly;
using testsupport::sendText;

namespace {

// Each value is narrowed to a char, so zero bytes and values from 0x80 to 0xFF can be written
// inline.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// Reads one frame of a request (its count and bytes) and returns the whole frame as it arrived.
std::string readFrame(int fd) {
    const std::string header = readExactly(fd, 4);
    // A peer that closes before the full count arrives yields an empty frame, not a partial one.
    if (header.size() != 4) return std::string();
    const uint32_t length = decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header.data()));
    return header + readExactly(fd, length);
}

// A receiver of the command channel: reads `frames` frames, keeps their bytes and answers `reply`.
struct FramingServer {
    // request is declared before peer, so it is constructed before peer starts the handler that
    // appends to it, and it is destroyed after peer.
    FramingServer(int frames, std::string reply, const char* address = "127.0.0.1")
        : peer(
              [this, frames, reply](int fd) {
                  // Two frames (command and body) are read, or three when a key frame is expected.
                  for (int i = 0; i < frames; ++i) request += readFrame(fd);
                  sendText(fd, reply);
              },
              address) {}
    std::string request;
    LoopbackTcpPeer peer;
};

}  // namespace

// The 13 bytes are count 4, "Ping", count 1 and "7": 4 + 4 + 4 + 1.
TEST(CommandFrame, PingWithOneCharacterBodyIsThirteenBytes) {
    // count 4, "Ping", count 1, "7"
    EXPECT_EQ(buildCommandRequest("Ping", "", "7", "127.0.0.1"),
              bytes({0, 0, 0, 4, 'P', 'i', 'n', 'g', 0, 0, 0, 1, '7'}));
    std::string frame;
    appendCommandFrame(frame, std::string(300, 'x'));
    // 300 is 1 * 256 + 44, so the count's last two bytes are 1 and 44.
    EXPECT_EQ(frame.substr(0, 4), bytes({0, 0, 1, 44}));
    const unsigned char header[4] = {0x80, 0, 0, 1};
    // The top bit is kept in the decoded count, which is what lets the client reject such a count.
    EXPECT_EQ(decodeCommandFrameLength(header), 0x80000001u);
}

TEST(SendCommandClient, RoundTripsOneRequestAndItsReply) {
    FramingServer server(2, bytes({0, 0, 0, 2}) + "ok");
    SendCommandClient client("127.0.0.1", server.peer.port());
    EXPECT_EQ(client.send("Ping", "7"), "ok");
    server.peer.join();
    EXPECT_EQ(server.request, bytes({0, 0, 0, 4, 'P', 'i', 'n', 'g', 0, 0, 0, 1, '7'}));
}

TEST(SendCommandClient, KeyFrameOnlyWithAKeyAndNotTowardsLoopbackText) {
    // 127.0.0.2 is loopback too, but only the text "127.0.0.1" drops the key.
    struct Case {
        const char* host;
        const char* key;
        bool keyFrame;
    };
    const Case cases[] = {
        {"127.0.0.1", "secret", false},
        {"127.0.0.2", "secret", true},
        {"127.0.0.2", "", false},
        {"127.0.0.2", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " key " + (c.key ? c.key : "(null)"));
        // A key frame means the server must read three frames before it replies.
        FramingServer server(c.keyFrame ? 3 : 2, bytes({0, 0, 0, 1}) + "y", c.host);
        SendCommandClient client(c.host, server.peer.port());
        EXPECT_EQ(client.sendWithKey("GetLiveInfos", "{}", c.key), "y");
        server.peer.join();
        std::string expected;
        appendCommandFrame(expected, "GetLiveInfos");
        if (c.keyFrame) appendCommandFrame(expected, "secret");
        appendCommandFrame(expected, "{}");
        EXPECT_EQ(server.request, expected);
    }
}

TEST(SendCommandClient, ReassemblesAReplySentOneBytePerSegmentAndKeepsZeroBytes) {
    // A zero byte inside the body checks that the reply is handled by its count rather than as
    // text.
    const std::string body = std::string("a\0b", 3) + std::string(2000, 'z');
    std::string reply;
    appendCommandFrame(reply, body);
    LoopbackTcpPeer peer([&reply](int fd) {
        readFrame(fd);
        readFrame(fd);
        const int on = 1;
        // With Nagle's algorithm off, each one-byte send can leave as its own segment, so the
        // count and the start of the body arrive in pieces.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        for (size_t i = 0; i < 40; ++i) {
            sendText(fd, reply.substr(i, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sendText(fd, reply.substr(40));
    });
    SendCommandClient client("127.0.0.1", peer.port());
    EXPECT_EQ(client.send("GetStreamInfo", "{\"url\":\"x\"}"), body);
}

TEST(SendCommandClient, EveryFailureGivesTheEmptyReply) {
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"count 0", bytes({0, 0, 0, 0})},
        {"closed inside the count", bytes({0, 0})},
        {"closed before the last body byte", bytes({0, 0, 0, 5}) + "abcd"},
        {"count with the top bit set", bytes({0x80, 0, 0, 2}) + "ok"},
        {"count above the reply cap", bytes({0x01, 0, 0, 1}) + "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramingServer server(2, c.reply);
        EXPECT_EQ(SendCommandClient("127.0.0.1", server.peer.port()).send("Ping", ""), "");
    }
    // Nobody listens, and a host name is never resolved.
    EXPECT_EQ(SendCommandClient("127.0.0.1", testsupport::freeTcpPort()).send("Ping", ""), "");
    EXPECT_EQ(SendCommandClient("localhost", testsupport::freeTcpPort()).send("Ping", ""), "");
}

TEST(SendCommandClient, GivesUpOnAPeerThatNeverAnswers) {
    // The peer accepts and reads the request, then waits until the client hangs up.
    LoopbackTcpPeer peer([](int fd) {
        readFrame(fd);
        readFrame(fd);
        char byte;
        // recv blocks until the client hangs up, so the peer's handler ends only after the client
        // has given up.
        recv(fd, &byte, 1, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    // The last argument is this call's time-out in milliseconds. The 190 ms lower bound leaves a
    // little room for timer granularity.
    EXPECT_EQ(SendCommandClient("127.0.0.1", peer.port()).send("Ping", "", 200), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(SendCommandClient::kDefaultTimeoutMs))
        << "its own time-out, not the default";
}

TEST(SendCommandClient, TheTimeOutIsChosenPerCall) {
    // A reply that comes only when a job ends: too late for a short wait, in time for a long one.
    auto lateAnswer = [](int fd) {
        readFrame(fd);
        readFrame(fd);
        // The 400 ms delay falls between the two time-outs, 100 ms and 30000 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::string reply;
        appendCommandFrame(reply, "done");
        sendText(fd, reply);
    };
    LoopbackTcpPeer impatient(lateAnswer);
    EXPECT_EQ(SendCommandClient("127.0.0.1", impatient.port()).send("StartSplit", "{}", 100), "");
    LoopbackTcpPeer patient(lateAnswer);
    EXPECT_EQ(SendCommandClient("127.0.0.1", patient.port()).send("StartSplit", "{}", 30000), "done");
}
