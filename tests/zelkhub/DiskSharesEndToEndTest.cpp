// The built zelkhub with two file systems: a small ext4 image loop-mounted on data/frozen and frozen with
// fsfreeze, as a hung network disk would be, and the test's own folder. On the frozen one, more jobs of
// each disk pool than the pool has threads at its bound (channels publishing and recording there, RTMP
// plays of files there writing their side files); on the healthy one, what another user asks (an HTTP
// file not yet open, a web page not yet cached, an RTMP play's first frame, a recording's start and
// stop, an HLS channel's next segment file) is answered during the freeze as it was before it, the log
// names the frozen file system once per pool and says when it answers again, and no recording of the
// healthy disk is said not to keep up.
#include "tests/support/AdminPortClient.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::msSince;
using testsupport::RtmpLoadClients;

// More than either pool's bound of 32 threads.
constexpr int kFrozenChannels = 36;
constexpr int kFrozenPlays = 40;
// How long the measurement of one answer gives up after: longer than any answer of a working server.
constexpr int kGiveUpSeconds = 30;

// Milliseconds each of another user's requests on the healthy disk took; -1 for one not answered.
struct Healthy {
    int64_t httpFileMs = -1;
    int64_t pageMs = -1;
    int64_t rtmpFirstFrameMs = -1;
    int64_t recordStartMs = -1;
    int64_t recordStopMs = -1;
    int64_t hlsSegmentMs = -1;
};

int64_t curlMs(RtmpTestServer& server, const std::string& target, const std::string& expected) {
    const auto asked = Clock::now();
    std::string body;
    const bool answered = testsupport::runProgram({"curl", "-s", "-f", "--max-time", std::to_string(kGiveUpSeconds),
                                                   server.httpUrl(target)},
                                                  body) == 0 &&
                          body == expected;
    return answered ? msSince(asked) : -1;
}

std::set<std::string> segmentFiles(const std::string& folder) {
    std::set<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".ts") files.insert(entry.path().filename());
    }
    return files;
}

// Round `round` asks for files no earlier round asked for, so that nothing is served from a cache.
Healthy timeHealthy(RtmpTestServer& server, int round) {
    Healthy user;
    const std::string n = std::to_string(round);
    user.httpFileMs = curlMs(server, "/vod/http" + n + ".mp4",
                             testsupport::readWholeFile(server.file("data/vod/http" + n + ".mp4")));
    user.pageMs = curlMs(server, "/page" + n + ".html", "<html>page " + n + "</html>\n");

    auto asked = Clock::now();
    {
        LibrtmpPlayer player(server.url("vod/rtmp" + n + ".flv"), false, kGiveUpSeconds);
        LibrtmpPlayer::Packet packet;
        if (player.play() && player.until([](const LibrtmpPlayer::Packet& p) { return p.type == 9; }, &packet)) {
            user.rtmpFirstFrameMs = msSince(asked);
        }
    }

    asked = Clock::now();
    const std::optional<std::string> started = testsupport::adminRequest(
        server.adminPort(), "StartRecord", R"({"appName":"live","name":"rec","recordFile":"round)" + n + "\"}");
    if (started && started->find("round" + n) != std::string::npos) user.recordStartMs = msSince(asked);
    asked = Clock::now();
    const std::optional<std::string> stopped =
        testsupport::adminRequest(server.adminPort(), "StopRecord", R"({"appName":"live","name":"rec"})");
    if (stopped == std::optional<std::string>("ok")) user.recordStopMs = msSince(asked);

    asked = Clock::now();
    const std::string hls = server.file("data/live/tv");
    const std::set<std::string> before = segmentFiles(hls);
    if (testsupport::eventually([&] { return segmentFiles(hls) != before; }, std::chrono::seconds(kGiveUpSeconds))) {
        user.hlsSegmentMs = msSince(asked);
    }
    return user;
}

// Answered, and within a generous factor of the time before the freeze (a busy machine slows either).
void expectAnsweredAsBefore(const Healthy& during, const Healthy& before, const char* when) {
    const std::pair<const char*, std::pair<int64_t, int64_t>> figures[] = {
        {"HTTP file not yet open", {during.httpFileMs, before.httpFileMs}},
        {"web page not yet cached", {during.pageMs, before.pageMs}},
        {"RTMP play's first frame", {during.rtmpFirstFrameMs, before.rtmpFirstFrameMs}},
        {"recording's start", {during.recordStartMs, before.recordStartMs}},
        {"recording's stop", {during.recordStopMs, before.recordStopMs}},
        {"next HLS segment file", {during.hlsSegmentMs, before.hlsSegmentMs}},
    };
    for (const auto& [what, ms] : figures) {
        ASSERT_GE(ms.second, 0) << what << " was not answered before the freeze";
        EXPECT_GE(ms.first, 0) << what << " was not answered within " << kGiveUpSeconds << " s " << when;
        EXPECT_LE(ms.first, 3 * ms.second + 5000) << what << ": " << ms.first << " ms " << when << ", "
                                                  << ms.second << " ms before";
    }
}

// The lines of `log` that contain both texts, or "".
std::string linesWithBoth(const std::string& log, const std::string& one, const std::string& other) {
    std::string found;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find(one) != std::string::npos && line.find(other) != std::string::npos) found += line + "\n";
        at = end + 1;
    }
    return found;
}

std::string channelName(int n) { return "ch" + std::to_string(n); }

RtmpTestServer::Options twoDisksServer() {
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"2\" slicenum=\"3\" />";
    options.vodInfo = R"(<vods>
    <vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
    <vod id="3" appname="frozen" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
</vods>)";
    // Every frozen channel records while it is published; live/rec records on request, live/tv has HLS.
    for (int n = 1; n <= kFrozenChannels; ++n) {
        options.extraChannels += "<live id=\"" + std::to_string(100 + n) + "\" appname=\"frozen\" livename=\"" +
                                 channelName(n) + "\" recordType=\"2\" format=\"flv\" />";
    }
    options.extraChannels += R"(<live id="11" appname="live" livename="rec" recordType="0" format="flv" />)";
    options.extraChannels += R"(<live id="12" appname="live" livename="tv" enableHLS="true" />)";
    // The shipped level: the test times the server's answers.
    options.debugLog = false;
    return options;
}

TEST(DiskSharesEndToEnd, AFrozenFileSystemHoldsOnlyItsShareOfTheDiskThreadsWhileAHealthyOneIsAnswered) {
    RtmpTestServer server(twoDisksServer());
    for (const char* folder : {"web", "data", "data/vod"}) std::filesystem::create_directories(server.file(folder));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    const std::string frozenMount = server.file("data/frozen");

    // Small pictures, five a second with a key frame each second, and no sound: 36 recordings of it
    // fill little of the small file system.
    testsupport::TestMedia media;
    media.size = "64x48";
    media.rate = 5;
    media.seconds = 4;
    media.audio = false;
    const std::string clip = testsupport::encodedClip(media, "flv");
    ASSERT_FALSE(clip.empty());
    // A file of its own for each play and each round, so that none is open or known before it is asked.
    for (int n = 0; n < kFrozenPlays; ++n) {
        std::filesystem::copy_file(clip, server.file("data/frozen/play" + std::to_string(n) + ".flv"));
    }
    for (int round = 0; round < 3; ++round) {
        const std::string r = std::to_string(round);
        testsupport::writeWholeFile(server.file("data/vod/http" + r + ".mp4"),
                                    testsupport::randomBytes(300000, static_cast<unsigned>(round)));
        std::filesystem::copy_file(clip, server.file("data/vod/rtmp" + r + ".flv"));
        testsupport::writeWholeFile(server.file("web/page" + r + ".html"), "<html>page " + r + "</html>\n");
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();

    const std::vector<FlvTag> tags = readFlvTags(clip);
    ASSERT_FALSE(tags.empty());
    testsupport::rtmpload::Url url;
    url.host = "127.0.0.1";
    url.port = server.port();
    url.app = "live";
    RtmpLoadClients healthyClients(url, 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    healthyClients.addPublisher("rec", 1, tags);
    healthyClients.addPublisher("tv", 2, tags);
    ASSERT_TRUE(testsupport::eventually([&] { return healthyClients.publishing() == 2 || healthyClients.failed() > 0; },
                                        std::chrono::seconds(60)) &&
                healthyClients.publishing() == 2)
        << healthyClients.firstFailure() << "\n" << server.log();
    ASSERT_TRUE(testsupport::eventually([&] { return segmentFiles(server.file("data/live/tv")).size() >= 2; },
                                        std::chrono::seconds(60)))
        << server.log();
    const Healthy before = timeHealthy(server, 0);

    // The frozen file system's channels record before it freezes: their writes then wait on disk-writers.
    url.app = "frozen";
    url.playStart = 0;
    RtmpLoadClients frozenClients(url, 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    for (int n = 1; n <= kFrozenChannels; ++n) frozenClients.addPublisher(channelName(n), static_cast<uint32_t>(n), tags);
    for (int n = 1; n <= kFrozenChannels; ++n) {
        ASSERT_TRUE(server.waitForLog("recording of frozen/" + channelName(n) + " starts: ", 60000)) << server.log();
    }
    // A busy machine may have made the disk slow enough to be named before it froze: the lines counted
    // are those from the freeze on.
    const size_t frozenAt = server.log().size();
    ASSERT_TRUE(disk.freeze());
    // Plays of files there write their side files through disk-calls.
    for (int n = 0; n < kFrozenPlays; ++n) frozenClients.addPlayer("play" + std::to_string(n) + ".flv", n);
    // Each pool names the frozen file system once its share of threads is held.
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = std::string(pool) + ": the file system at " + frozenMount + " does not answer";
        EXPECT_TRUE(testsupport::eventually([&] { return server.log().find(line, frozenAt) != std::string::npos; },
                                            std::chrono::seconds(120)))
            << server.log();
    }

    expectAnsweredAsBefore(timeHealthy(server, 1), before, "during the freeze");
    expectAnsweredAsBefore(timeHealthy(server, 2), before, "later in the freeze");
    const std::string log = server.log();
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = std::string(pool) + ": the file system at " + frozenMount + " does not answer";
        EXPECT_EQ(log.find(line, frozenAt), log.rfind(line)) << "said once\n" << log;
    }
    EXPECT_EQ(log.find("the file system at " + server.file("data") + " does not answer"), std::string::npos) << log;
    EXPECT_EQ(linesWithBoth(log, server.file("data/live/"), "does not keep up"), "");
    EXPECT_EQ(linesWithBoth(log, server.file("data/live/"), "its writes wait for disk threads"), "");

    ASSERT_TRUE(disk.thaw());
    // When it answers, each pool says so, with the jobs that waited for it without a thread.
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = std::string(pool) + ": the file system at " + frozenMount + " answers again";
        ASSERT_TRUE(testsupport::eventually([&] { return server.log().find(line, frozenAt) != std::string::npos; },
                                            std::chrono::seconds(120)))
            << server.log();
        const std::string text = server.log();
        const size_t said = text.find(line, frozenAt);
        const size_t waiting = text.find("and its ", said);
        ASSERT_NE(waiting, std::string::npos) << text;
        EXPECT_GT(std::atoi(text.c_str() + waiting + 8), 0) << text.substr(said, 300);
    }
    // The plays held until now are answered.
    EXPECT_TRUE(testsupport::eventually([&] { return frozenClients.playersFed() == kFrozenPlays; },
                                        std::chrono::seconds(60)))
        << frozenClients.playersFed() << " of " << kFrozenPlays << " plays fed\n" << server.log();
    EXPECT_TRUE(server.running());
}

}  // namespace
