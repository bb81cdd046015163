// The built zelkhub with a FUSE mount in its web folder whose reads do not answer, as a network mount
// that stops answering would be: more requests for its files than the server has loops wait there, and
// what other users ask of the healthy disk is answered meanwhile (a web page, an admin command from
// 127.0.0.1, an RTMP play of a VOD file). Once the mount answers, each waiting request gets its file
// whole.
#include "tests/support/AdminPortClient.h"
#include "tests/support/BlockingFuseMount.h"
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::SpawnedProgram;

constexpr int kLoops = 2;
// More than the loops, and more than the mount's share of the disk threads.
constexpr int kHungRequests = 8;
constexpr int kFileBytes = 8 << 20;  // as blocking_fuse.py makes them
// Far longer than any answer of a server whose loops are free, far shorter than the mount's wait.
constexpr int kAnswerSeconds = 20;

TEST(HungMountEndToEnd, FilesOfAMountThatDoesNotAnswerHoldNoLoop) {
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>" + std::to_string(kLoops) + "</event_loops>";
    options.vodInfo = R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    // The requests beyond the mount's share wait in its line however long it holds them here (the answer to
    // a request that waits past the limit is HeldDiskAnswersEndToEnd's).
    options.environment = {"ZELK_TEST_DISK_GIVE_UP_MS=600000"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    // The server is started again once the mount is there, so that it knows the mount from its start.
    server.stop();
    for (const char* folder : {"web", "data", "data/vod"}) std::filesystem::create_directories(server.file(folder));
    testsupport::BlockingFuseMount mount(server.folder(), server.file("web/hung"));
    if (!mount.usable()) GTEST_SKIP() << "no FUSE mount: " << mount.why();
    server.restart();
    testsupport::writeWholeFile(server.file("web/page.html"), "<html>healthy</html>\n");
    testsupport::TestMedia media;
    media.seconds = 2;
    const std::string clip = testsupport::encodedClip(media, "flv");
    ASSERT_FALSE(clip.empty());
    std::filesystem::copy_file(clip, server.file("data/vod/clip.flv"));
    // The restarted server answers (the log's start line may still be the first start's).
    const auto pageAnswered = [&] {
        std::string page;
        return testsupport::runProgram({"curl", "-s", "-f", "--max-time", std::to_string(kAnswerSeconds),
                                        server.httpUrl("/page.html")},
                                       page) == 0 &&
               page == "<html>healthy</html>\n";
    };
    ASSERT_TRUE(testsupport::eventually(pageAnswered, std::chrono::seconds(60))) << server.log();

    std::vector<std::unique_ptr<SpawnedProgram>> hung;
    for (int n = 0; n < kHungRequests; ++n) {
        const std::string name = "hung" + std::to_string(n);
        hung.push_back(std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"curl", "-sS", "-o", server.file(name + ".out"),
                                     server.httpUrl("/hung/big" + std::to_string(n) + ".bin")},
            server.file(name + ".curl"), server.file(name + ".err")));
    }
    // The server reads there: the requests have come to their files' bytes, which the mount holds.
    ASSERT_TRUE(testsupport::eventually([&] { return mount.readsBegun() > 0; }, std::chrono::seconds(60)))
        << server.log();

    EXPECT_TRUE(pageAnswered()) << server.log();
    EXPECT_EQ(testsupport::adminRequest(server.adminPort(), "IsLogin"), std::optional<std::string>("ok"))
        << server.log();
    {
        LibrtmpPlayer player(server.url("vod/clip.flv"), false, kAnswerSeconds);
        LibrtmpPlayer::Packet packet;
        EXPECT_TRUE(player.play() &&
                    player.until([](const LibrtmpPlayer::Packet& p) { return p.type == 9; }, &packet))
            << server.log();
    }
    EXPECT_TRUE(server.running());

    mount.release();
    const std::string expected(kFileBytes, 'z');
    for (int n = 0; n < kHungRequests; ++n) {
        EXPECT_EQ(hung[n]->wait(120000), 0) << n << "\n" << server.log();
        EXPECT_TRUE(testsupport::readWholeFile(server.file("hung" + std::to_string(n) + ".out")) == expected)
            << "file " << n << " not whole";
    }
}

}  // namespace
