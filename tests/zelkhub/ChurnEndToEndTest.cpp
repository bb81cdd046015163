// Churn on the built zelkhub: publishers killed with SIGKILL mid-stream, players of their channels
// joining and leaving over RTMP and HTTP-FLV, and HTTP deliveries (a file, a client API answer) cut off
// mid-reply by a reset. Every end hands a session, a connection or a stream to deferred deletion while
// other threads may still be at work on it; the zero-delay pass runs this with the delay at zero, where
// anything those threads reach without holding a reference is freed memory, and the sanitizers end the
// server with a report, which fails the test (testsupport::ProgramUnderTest).
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::SpawnedProgram;

constexpr int kRounds = 2;
const char* const kChannels[] = {"stream", "second"};

int64_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

std::string httpGet(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Closes with a reset, as a client that goes away mid-reply does.
void cutOff(int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
}

// Asks for `target` and cuts the connection off once `bytes` of the reply came (at once for 0).
void askAndCut(int port, const std::string& target, size_t bytes) {
    const int fd = testsupport::connectLoopback(port, 30000, 4096);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(testsupport::sendEvery(fd, httpGet(port, target)));
    size_t received = 0;
    char buffer[4096];
    while (received < bytes) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        received += static_cast<size_t>(got);
    }
    cutOff(fd);
}

struct Player {
    std::unique_ptr<SpawnedProgram> program;
    std::string output;  // what it has received so far
};

Player rtmpPlayer(RtmpTestServer& server, const std::string& channel, const std::string& name) {
    Player player;
    player.output = server.file(name + ".flv");
    player.program = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                 server.url("live/" + channel), "-c", "copy", "-f", "flv", "-y", player.output},
        server.file(name + ".out"), server.file(name + ".err"));
    return player;
}

Player httpFlvPlayer(RtmpTestServer& server, const std::string& channel, const std::string& name) {
    Player player;
    player.output = server.file(name + ".flv");
    player.program = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"curl", "-sS", "-o", player.output, server.httpUrl("/flv/live/" + channel)},
        server.file(name + ".out"), server.file(name + ".err"));
    return player;
}

TEST(ChurnEndToEnd, KilledPublishersComingAndGoingPlayersAndCutDeliveriesLeaveTheServerSound) {
    RtmpTestServer::Options options;
    options.vodInfo =
        R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    // Socket buffers that hold little of a reply: a cut delivery still has most of it in the server.
    options.sendBufferSize = 65536;
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    testsupport::TestMedia file;
    file.seconds = 8;
    file.size = "640x360";
    file.noisy = true;
    ASSERT_TRUE(testsupport::makeTestClip(file, server.file("data/vod/big.flv")));
    testsupport::TestMedia live;
    live.seconds = 120;
    ASSERT_TRUE(server.httpStarted()) << server.log();

    for (int round = 0; round < kRounds; ++round) {
        const std::string tag = "-" + std::to_string(round);
        std::vector<std::unique_ptr<SpawnedProgram>> publishers;
        for (const char* channel : kChannels) {
            const std::string name = std::string(channel) + tag;
            publishers.push_back(std::make_unique<SpawnedProgram>(
                testsupport::publishCommand(live, server.url(std::string("live/") + channel),
                                            server.file(name + ".progress")),
                server.file(name + ".publisher.out"), server.file(name + ".publisher.err")));
        }
        for (const char* channel : kChannels) {
            const std::string progress = server.file(std::string(channel) + tag + ".progress");
            ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) > 1.0; }))
                << channel << " round " << round << "\n" << server.log();
        }

        // Players join both channels; each gets media before anyone leaves.
        std::vector<Player> players;
        for (const char* channel : kChannels) {
            for (int i = 0; i < 2; ++i) {
                const std::string name = std::string(channel) + tag + "-" + std::to_string(i);
                players.push_back(rtmpPlayer(server, channel, "rtmp-" + name));
                players.push_back(httpFlvPlayer(server, channel, "http-" + name));
            }
        }
        for (Player& player : players) {
            ASSERT_TRUE(eventually([&] { return sizeOf(player.output) > 0; })) << player.output << "\n" << server.log();
        }
        // HTTP deliveries cut off: before the reply, and after its first bytes.
        for (size_t bytes : {size_t{0}, size_t{20000}}) {
            askAndCut(server.httpPort(), "/vod/big.flv", bytes);
            askAndCut(server.httpPort(), "/client/ListVodInfos", bytes);
        }
        // Half of the players leave while the media goes on, the other half are there as the publishers
        // are killed mid-stream.
        for (size_t i = 0; i < players.size(); i += 2) players[i].program->signal(SIGKILL);
        for (auto& publisher : publishers) publisher->signal(SIGKILL);
        for (auto& publisher : publishers) publisher->wait(30000);
        for (Player& player : players) player.program->signal(SIGKILL);
        for (Player& player : players) player.program->wait(30000);
    }

    // The server still takes a publisher and serves its player.
    const std::unique_ptr<SpawnedProgram> publisher = std::make_unique<SpawnedProgram>(
        testsupport::publishCommand(live, server.url("live/stream"), server.file("last.progress")),
        server.file("last.publisher.out"), server.file("last.publisher.err"));
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(server.file("last.progress")) > 1.0; }))
        << server.log();
    Player last = httpFlvPlayer(server, "stream", "last");
    EXPECT_TRUE(eventually([&] { return sizeOf(last.output) > 0; })) << server.log();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
