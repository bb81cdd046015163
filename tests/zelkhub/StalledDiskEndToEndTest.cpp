// The built zelkhub on a disk that stops taking an HLS segment file (a FIFO nobody reads stands where
// the next segment goes, as a stalled network disk would hold the write): a stream that closes meanwhile
// holds up no loop, so new HTTP, admin and RTMP connections are answered as before; and SIGTERM still
// ends the server with status 0 within its bound, naming the files it leaves.
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// How long a measured reply may take before the measurement gives up: longer than any figure of a
// working server, shorter than the stall.
constexpr int kReplyLimitMs = 15000;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Milliseconds from connecting and sending `request` to the first byte of the answer; -1 when none came
// within kReplyLimitMs.
int64_t firstByteMs(int port, const std::string& request) {
    const auto asked = Clock::now();
    const int fd = testsupport::connectLoopback(port, kReplyLimitMs);
    if (fd < 0) return -1;
    char byte;
    const bool answered = testsupport::sendEvery(fd, request) && ::recv(fd, &byte, 1, 0) == 1;
    ::close(fd);
    return answered ? msSince(asked) : -1;
}

// Milliseconds until an admin command on a new connection is answered; -1 when it is not.
int64_t adminReplyMs(int port) {
    const auto asked = Clock::now();
    testsupport::AdminPortClient client(port);
    if (!client.connected()) return -1;
    client.send(testsupport::AdminPortClient::request("Ping", ""));
    return client.reply(kReplyLimitMs) ? msSince(asked) : -1;
}

// What another user meets: an HTTP request, an admin command, an RTMP handshake.
struct Figures {
    int64_t httpMs = -1;
    int64_t adminMs = -1;
    int64_t rtmpMs = -1;
};

Figures measure(RtmpTestServer& server) {
    Figures figures;
    figures.httpMs = firstByteMs(server.httpPort(), "GET /nothing.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    figures.adminMs = adminReplyMs(server.adminPort());
    // C0 (version 3) and C1; the server's S0 is the first byte back.
    figures.rtmpMs = firstByteMs(server.port(), std::string(1, '\x03') + std::string(1536, '\0'));
    return figures;
}

// Each figure within a few seconds of the one without the stall (a busy machine may slow either).
void expectClose(const Figures& stalled, const Figures& before) {
    const std::pair<const char*, std::pair<int64_t, int64_t>> pairs[] = {
        {"HTTP", {stalled.httpMs, before.httpMs}},
        {"admin", {stalled.adminMs, before.adminMs}},
        {"RTMP", {stalled.rtmpMs, before.rtmpMs}},
    };
    for (const auto& [what, figures] : pairs) {
        EXPECT_GE(figures.first, 0) << what << " was not answered within " << kReplyLimitMs << " ms";
        EXPECT_LT(figures.first, figures.second + 5000) << what << ": " << figures.first << " ms, " << figures.second
                                                        << " ms without the stall";
    }
}

// The numbers of the segments a playlist text lists.
std::vector<long> segmentsOf(const std::string& playlist) {
    std::vector<long> numbers;
    for (size_t at = playlist.find("out-"); at != std::string::npos; at = playlist.find("out-", at + 1)) {
        numbers.push_back(std::strtol(playlist.c_str() + at + 4, nullptr, 10));
    }
    return numbers;
}

// A server with one event loop and 2-second HLS segments of live/tv, published to; once the playlist
// on disk lists a segment, FIFOs stand where the next ones go, and the disk writer that reaches the first
// of them is held there (the players, served from memory, see the playlist go on past it).
class StalledHlsDisk {
public:
    StalledHlsDisk() {
        RtmpTestServer::Options options;
        options.extraStartup = "<event_loops>1</event_loops><hls duration=\"2\" slicenum=\"3\" />";
        options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"tv\" enableHLS=\"true\" />";
        server = std::make_unique<RtmpTestServer>(options);
    }

    // False (with the reason as a test failure) when the stall could not be set up.
    bool stall() {
        if (!server->httpStarted()) return false;
        before = measure(*server);
        testsupport::TestMedia media;
        media.seconds = 120;
        publisher = std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server->url("live/tv")),
                                                     server->file("publish.out"), server->file("publish.err"));
        const std::string folder = server->file("data/live/tv/");
        std::vector<long> written;
        if (!testsupport::eventually([&] { return !(written = segmentsOf(readWholeFile(folder + "stream.m3u8"))).empty(); },
                                     std::chrono::seconds(60))) {
            ADD_FAILURE() << "no playlist on disk\n" << server->log();
            return false;
        }
        // The next segments to be written, whichever comes first; one already written stays a file.
        for (long number = written.back() + 1; number <= written.back() + 3; ++number) {
            ::mkfifo((folder + "out-" + std::to_string(number) + ".ts").c_str(), 0644);
        }
        // Held: the playlist served from memory goes two segments past the last one on disk.
        const long lastOnDisk = written.back();
        if (!testsupport::eventually(
                [&] {
                    std::string playlist;
                    testsupport::runProgram({"curl", "-s", "--max-time", "5", server->httpUrl("/hls/live/tv/stream.m3u8")},
                                            playlist);
                    const std::vector<long> served = segmentsOf(playlist);
                    return !served.empty() && served.back() >= lastOnDisk + 3 &&
                           segmentsOf(readWholeFile(folder + "stream.m3u8")).back() <= lastOnDisk + 1;
                },
                std::chrono::seconds(60))) {
            ADD_FAILURE() << "the disk writer was not held\n" << server->log();
            return false;
        }
        return true;
    }

    std::unique_ptr<RtmpTestServer> server;
    std::unique_ptr<SpawnedProgram> publisher;
    Figures before;
};

TEST(StalledDiskEndToEnd, AStreamClosingWhileItsHlsFileIsHeldDelaysNoNewConnectionOfAnyPort) {
    StalledHlsDisk disk;
    ASSERT_TRUE(disk.stall());
    RtmpTestServer& server = *disk.server;

    // The publisher leaves: its stream closes on the one loop, which then serves every port.
    disk.publisher->signal(SIGKILL);
    disk.publisher->wait(60000);
    ASSERT_TRUE(server.waitForLog("Close ClientBroadcastStream: live:tv", 60000)) << server.log();
    expectClose(measure(server), disk.before);
    EXPECT_TRUE(server.waitForLog("Exist Close ClientBroadcastStream: live:tv", 30000)) << "the close waited";

    // The stop's bound holds with the file still held, and the folder it leaves is named.
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    EXPECT_LT(msSince(signalled), 25000);
    EXPECT_NE(server.log().find("stopping: the files of " + server.file("data/live/tv") + " are not written within the "
                                "stop's time limit; they are left"),
              std::string::npos)
        << server.log();
}

// The stop closes the stream itself, while the publisher still sends and the disk holds the file.
TEST(StalledDiskEndToEnd, SigtermWhileAnHlsFileIsHeldEndsTheServerWithZeroWithinItsBound) {
    StalledHlsDisk disk;
    ASSERT_TRUE(disk.stall());
    RtmpTestServer& server = *disk.server;
    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    // The server's own limit is 10 s; the wait allows for a busy machine, under the sanitizers.
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    EXPECT_LT(msSince(signalled), 25000);
    EXPECT_NE(server.log().find("stopping: closed 1 streams"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("stopping: done, the server exits"), std::string::npos) << server.log();
}

}  // namespace
