// The built zelkhub with two file systems: a small ext4 image loop-mounted on data/frozen and frozen with
// fsfreeze, as a hung network disk would be, and the test's own folder. On the frozen one, more jobs of
// each disk pool than the pool has threads at its bound (channels publishing and recording there, RTMP
// plays of files there writing their side files); on the healthy one, what another user asks (an HTTP
// file not yet open, a web page not yet cached, an RTMP play's first frame, a recording's start and
// stop, an HLS channel's next segment file) is answered during the freeze as it was before it, the log
// names the frozen file system once per pool and says when it answers again, and no recording of the
// healthy disk is said not to keep up. Once thawed, each pool goes back to its base threads within its idle
// time while the channels keep recording.
#include "tests/support/AdminPortClient.h"
#include "tests/support/BindMount.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadCount.h"
#include "tests/zelkhub/LibrtmpPlayer.h"
#include "zelkhub/ServerStop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::msSince;
using testsupport::RtmpLoadClients;
using testsupport::SpawnedProgram;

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

RtmpTestServer::Options twoDisksServer(const std::string& moreChannels = "") {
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
    options.extraChannels += moreChannels;
    // The shipped level: the test times the server's answers.
    options.debugLog = false;
    // The plays of the frozen disk wait for it however long it is frozen here (the answer to a request
    // that waits past the limit is HeldDiskAnswersEndToEnd's).
    options.environment = {"ZELK_TEST_DISK_GIVE_UP_MS=600000"};
    return options;
}

// The frozen file system's media: small pictures, five a second with a key frame each second, and no
// sound, so that 36 recordings of it fill little of the small file system.
std::string frozenClip() {
    testsupport::TestMedia media;
    media.size = "64x48";
    media.rate = 5;
    media.seconds = 4;
    media.audio = false;
    return testsupport::encodedClip(media, "flv");
}

// A file of its own there for each play, so that none is open or known before it is asked.
void copyFrozenPlays(RtmpTestServer& server, const std::string& clip) {
    for (int n = 0; n < kFrozenPlays; ++n) {
        std::filesystem::copy_file(clip, server.file("data/frozen/play" + std::to_string(n) + ".flv"));
    }
}

// The healthy disk's live channels.
testsupport::rtmpload::Url liveUrl(RtmpTestServer& server) {
    testsupport::rtmpload::Url url;
    url.host = "127.0.0.1";
    url.port = server.port();
    url.app = "live";
    return url;
}

testsupport::rtmpload::Url frozenUrl(RtmpTestServer& server) {
    testsupport::rtmpload::Url url;
    url.host = "127.0.0.1";
    url.port = server.port();
    url.app = "frozen";
    url.playStart = 0;
    return url;
}

std::string poolLine(const char* pool, const std::string& mount, const char* what) {
    return std::string(pool) + ": the file system at " + mount + " " + what;
}

// More jobs of each disk pool than it has threads at its bound wait on the frozen file system: its
// channels record before it freezes (their writes then wait on disk-writers), and plays of its files,
// asked once it is frozen, write their side files through disk-calls. Returns once each pool has named
// the file system, with where the log stood at the freeze in `frozenAt`.
void freezeUnderLoad(RtmpTestServer& server, testsupport::FrozenDisk& disk, const std::vector<FlvTag>& tags,
                     RtmpLoadClients& frozenClients, size_t* frozenAt) {
    for (int n = 1; n <= kFrozenChannels; ++n) frozenClients.addPublisher(channelName(n), static_cast<uint32_t>(n), tags);
    for (int n = 1; n <= kFrozenChannels; ++n) {
        ASSERT_TRUE(server.waitForLog("recording of frozen/" + channelName(n) + " starts: ", 60000)) << server.log();
    }
    // A busy machine may have made the disk slow enough to be named before it froze: the lines counted
    // are those from the freeze on.
    *frozenAt = server.log().size();
    ASSERT_TRUE(disk.freeze());
    for (int n = 0; n < kFrozenPlays; ++n) frozenClients.addPlayer("play" + std::to_string(n) + ".flv", n);
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = poolLine(pool, disk.mountFolder(), "does not answer");
        ASSERT_TRUE(testsupport::eventually(
            [&] { return server.log().find(line, *frozenAt) != std::string::npos; }, std::chrono::seconds(120)))
            << server.log();
    }
}

// How long a disk thread past the base waits for work before it ends, in the test below: long beside the
// gaps between the frames that the recordings write, so that only threads that get none end.
constexpr int64_t kIdleEndMs = 3000;
constexpr int kBaseDiskThreads = 4;

TEST(DiskSharesEndToEnd, AFrozenFileSystemHoldsOnlyItsShareOfTheDiskThreadsWhileAHealthyOneIsAnswered) {
    RtmpTestServer::Options options = twoDisksServer();
    options.environment.push_back("ZELK_TEST_DISK_THREAD_IDLE_MS=" + std::to_string(kIdleEndMs));
    RtmpTestServer server(options);
    for (const char* folder : {"web", "data", "data/vod"}) std::filesystem::create_directories(server.file(folder));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    const std::string frozenMount = server.file("data/frozen");

    const std::string clip = frozenClip();
    ASSERT_FALSE(clip.empty());
    copyFrozenPlays(server, clip);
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
    RtmpLoadClients healthyClients(liveUrl(server), 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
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

    RtmpLoadClients frozenClients(frozenUrl(server), 10000,
                                  [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    size_t frozenAt = 0;
    ASSERT_NO_FATAL_FAILURE(freezeUnderLoad(server, disk, tags, frozenClients, &frozenAt));

    expectAnsweredAsBefore(timeHealthy(server, 1), before, "during the freeze");
    expectAnsweredAsBefore(timeHealthy(server, 2), before, "later in the freeze");
    const std::string log = server.log();
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = poolLine(pool, frozenMount, "does not answer");
        EXPECT_EQ(log.find(line, frozenAt), log.rfind(line)) << "said once\n" << log;
    }
    EXPECT_EQ(log.find("the file system at " + server.file("data") + " does not answer"), std::string::npos) << log;
    EXPECT_EQ(linesWithBoth(log, server.file("data/live/"), "does not keep up"), "");
    EXPECT_EQ(linesWithBoth(log, server.file("data/live/"), "its writes wait for disk threads"), "");
    // Each pool has grown: its share held on the frozen disk, and threads in their place for the healthy one.
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        EXPECT_GT(testsupport::threadCountOf(server.pid(), pool), kBaseDiskThreads)
            << pool << ": " << testsupport::threadNamesOf(server.pid());
    }

    ASSERT_TRUE(disk.thaw());
    // When it answers, each pool says so once. How many jobs the line counts as still waiting depends on
    // how fast the held ones return and hand their places on, which the machine's load sets: the count is
    // not looked at, the plays that were held are.
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = poolLine(pool, frozenMount, "answers again");
        ASSERT_TRUE(testsupport::eventually([&] { return server.log().find(line, frozenAt) != std::string::npos; },
                                            std::chrono::seconds(120)))
            << server.log();
    }
    // The plays held until now are answered.
    EXPECT_TRUE(testsupport::eventually([&] { return frozenClients.playersFed() == kFrozenPlays; },
                                        std::chrono::seconds(60)))
        << frozenClients.playersFed() << " of " << kFrozenPlays << " plays fed\n" << server.log();
    const std::string thawedLog = server.log();
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        const std::string line = poolLine(pool, frozenMount, "answers again");
        EXPECT_EQ(thawedLog.find(line, frozenAt), thawedLog.rfind(line)) << "said once\n" << thawedLog;
    }
    // The frozen disk's channels go on recording, and live/tv's HLS segments are written: the threads past the
    // base get none of that light work and end within the idle time (and a margin for a busy machine).
    const std::string recorded = testsupport::latestRecordingFileInLog(server.log(), "frozen/" + channelName(1));
    ASSERT_FALSE(recorded.empty()) << server.log();
    const auto thawed = Clock::now();
    for (const char* pool : {"disk-calls", "disk-writers"}) {
        EXPECT_TRUE(testsupport::eventually(
            [&] { return testsupport::threadCountOf(server.pid(), pool) == kBaseDiskThreads; },
            std::chrono::milliseconds(kIdleEndMs) + std::chrono::seconds(30)))
            << pool << " not back at its base " << msSince(thawed) << " ms after the plays were answered: "
            << testsupport::threadNamesOf(server.pid());
    }
    std::error_code error;
    const auto sizeAtBase = std::filesystem::file_size(recorded, error);
    EXPECT_TRUE(testsupport::eventually([&] { return std::filesystem::file_size(recorded, error) > sizeAtBase; }))
        << recorded << " is no longer written";
    EXPECT_TRUE(server.running());
}

// Bursts of plays on a disk that freezes, again and again: the frozen disk's app folder, a VOD application
// whose folder is a symbolic link there from the healthy disk and one whose folder is a bind mount of a
// folder there (both added while the server runs) count as that one device, which runs no more than its
// share of disk-calls however many plays wait; a web page not yet cached and a VOD range of the healthy
// disk are answered at once each time, also with a second disk frozen under a burst of its own; the log
// names no other file system; and once thawed, the pools go back to their base threads.
constexpr int kBurstPlays = 40;
constexpr int kBurstRounds = 5;  // the last with the second disk frozen too
constexpr int64_t kHealthyBoundMs = 2000 + 5000;  // the held time and a margin for a busy machine
constexpr int kBaseThreads = 4;
constexpr int kShare = 4;

int64_t curlRangeMs(RtmpTestServer& server, const std::string& target, const std::string& expected) {
    const auto asked = Clock::now();
    std::string body;
    const bool answered = testsupport::runProgram({"curl", "-s", "-f", "-r", "0-999", "--max-time",
                                                   std::to_string(kGiveUpSeconds), server.httpUrl(target)},
                                                  body) == 0 &&
                          body == expected.substr(0, 1000);
    return answered ? msSince(asked) : -1;
}

TEST(DiskSharesEndToEnd, BurstsOnADiskFrozenAgainAndAgainKeepToItsShareThroughLinksAndBindMounts) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods>
    <vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
    <vod id="3" appname="frozen" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
    <vod id="4" appname="second" datapath="" sso="false" createDate="2026-01-01 00:00:00" />
</vods>)";
    options.environment = {"ZELK_TEST_DISK_THREAD_IDLE_MS=500", "ZELK_TEST_DISK_GIVE_UP_MS=600000"};
    options.debugLog = false;
    RtmpTestServer server(options);
    for (const char* folder : {"web", "data/vod", "secondImage"}) std::filesystem::create_directories(server.file(folder));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    testsupport::FrozenDisk second(server.file("secondImage") + "/", server.file("data/second"));
    if (!second.usable()) GTEST_SKIP() << "no second file system to freeze: " << second.why();
    // A VOD application's folder linked from the healthy disk to the frozen one, and one bind-mounted from it.
    std::filesystem::create_directories(server.file("data/frozen/linked"));
    std::filesystem::create_directories(server.file("data/frozen/bound"));
    std::filesystem::create_directory_symlink(server.file("data/frozen/linked"), server.file("linked"));
    testsupport::BindMount bound(server.file("data/frozen/bound"), server.file("bound"), false);
    if (!bound.usable()) GTEST_SKIP() << bound.why();

    const std::string clip = frozenClip();
    ASSERT_FALSE(clip.empty());
    // The folders of the applications "frozen", "linked" and "bound", all on the frozen disk.
    const char* frozenFolders[] = {"data/frozen/", "linked/", "bound/"};
    for (int round = 0; round < kBurstRounds; ++round) {
        for (int n = 0; n < kBurstPlays; ++n) {
            const std::string name = "r" + std::to_string(round) + "p" + std::to_string(n) + ".flv";
            std::filesystem::copy_file(clip, server.file(frozenFolders[n % 3] + name));
            if (round == kBurstRounds - 1) std::filesystem::copy_file(clip, server.file("data/second/" + name));
        }
        const std::string r = std::to_string(round);
        testsupport::writeWholeFile(server.file("data/vod/http" + r + ".mp4"),
                                    testsupport::randomBytes(300000, static_cast<unsigned>(round)));
        testsupport::writeWholeFile(server.file("web/page" + r + ".html"), "<html>page " + r + "</html>\n");
    }
    ASSERT_TRUE(server.httpStarted()) << server.log();
    for (const auto& [id, app, folder] : {std::tuple<int, const char*, std::string>{5, "linked", server.file("linked")},
                                         {6, "bound", server.file("bound")}}) {
        const std::string body = R"({"id":)" + std::to_string(id) + R"(,"appName":")" + app + R"(","dataPath":")" +
                                 folder + R"(","createdDate":"2026-01-01 00:00:00"})";
        ASSERT_EQ(testsupport::adminRequest(server.adminPort(), "AddVod", body), std::optional<std::string>("ok"))
            << server.log();
    }
    // The added folders are resolved on a disk thread: a play of each, before the freeze, runs after it.
    for (const char* app : {"linked", "bound"}) {
        RtmpLoadClients warm(
            [&] {
                testsupport::rtmpload::Url url = frozenUrl(server);
                url.app = app;
                return url;
            }(),
            10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
        warm.addPlayer("r0p" + std::string(app == std::string("linked") ? "1" : "2") + ".flv", 0);
        ASSERT_TRUE(testsupport::eventually([&] { return warm.playersFed() == 1; }, std::chrono::seconds(60)))
            << app << "\n" << server.log();
    }

    const auto callThreads = [&] { return testsupport::threadCountOf(server.pid(), "disk-calls"); };
    const auto backToBase = [&] {
        return testsupport::eventually([&] {
            return callThreads() == kBaseThreads && testsupport::threadCountOf(server.pid(), "disk-writers") == kBaseThreads;
        }, std::chrono::seconds(60));
    };
    for (int round = 0; round < kBurstRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool both = round == kBurstRounds - 1;
        const size_t frozenAt = server.log().size();
        ASSERT_TRUE(disk.freeze());
        if (both) {
            ASSERT_TRUE(second.freeze());
        }
        std::vector<std::unique_ptr<RtmpLoadClients>> players;
        for (const char* app : {"frozen", "linked", "bound", "second"}) {
            if (app == std::string("second") && !both) continue;
            testsupport::rtmpload::Url url = frozenUrl(server);
            url.app = app;
            players.push_back(std::make_unique<RtmpLoadClients>(
                url, 10000, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {}));
        }
        int asked = 0;
        for (int n = 0; n < kBurstPlays; ++n) {
            const std::string name = "r" + std::to_string(round) + "p" + std::to_string(n) + ".flv";
            players[static_cast<size_t>(n % 3)]->addPlayer(name, n);
            ++asked;
            if (both) {
                players[3]->addPlayer(name, n);
                ++asked;
            }
        }
        const std::string frozenLine = poolLine("disk-calls", disk.mountFolder(), "does not answer");
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                const std::string log = server.log();
                return log.find("disk-calls: the file system at ", frozenAt) != std::string::npos &&
                       log.find("does not answer", frozenAt) != std::string::npos;
            },
            std::chrono::seconds(120)))
            << server.log();
        if (both) {
            ASSERT_TRUE(testsupport::eventually(
                [&] {
                    return server.log().find(poolLine("disk-calls", second.mountFolder(), "does not answer"),
                                             frozenAt) != std::string::npos;
                },
                std::chrono::seconds(120)))
                << server.log();
        }
        const int frozenDisks = both ? 2 : 1;
        EXPECT_LE(callThreads(), kBaseThreads + kShare * frozenDisks) << testsupport::threadNamesOf(server.pid());
        const std::string r = std::to_string(round);
        const int64_t pageMs = curlMs(server, "/page" + r + ".html", "<html>page " + r + "</html>\n");
        const int64_t rangeMs = curlRangeMs(server, "/vod/http" + r + ".mp4",
                                            testsupport::readWholeFile(server.file("data/vod/http" + r + ".mp4")));
        EXPECT_GE(pageMs, 0) << "the web page was not answered\n" << server.log();
        EXPECT_LE(pageMs, kHealthyBoundMs);
        EXPECT_GE(rangeMs, 0) << "the VOD range was not answered\n" << server.log();
        EXPECT_LE(rangeMs, kHealthyBoundMs);
        EXPECT_LE(callThreads(), kBaseThreads + kShare * frozenDisks) << testsupport::threadNamesOf(server.pid());

        ASSERT_TRUE(disk.thaw());
        ASSERT_TRUE(second.thaw());
        int fed = 0;
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                fed = 0;
                for (const auto& clients : players) fed += clients->playersFed();
                return fed == asked;
            },
            std::chrono::seconds(120)))
            << fed << " of " << asked << " plays fed\n" << server.log();
        players.clear();
        EXPECT_TRUE(backToBase()) << testsupport::threadNamesOf(server.pid());
    }
    // Only the frozen disks were ever named, through whichever of the device's mount points.
    for (const std::string& line : testsupport::linesWith(server.log(), {"the file system at ", "does not answer"})) {
        const bool frozenOne = line.find(disk.mountFolder()) != std::string::npos ||
                               line.find(server.file("bound")) != std::string::npos ||
                               line.find(second.mountFolder()) != std::string::npos;
        EXPECT_TRUE(frozenOne) << line;
    }
    EXPECT_TRUE(server.running());
}

// The healthy disk's channels of the test below: live/hd records a 20 Mbit/s camera, live/cut records a
// megabyte every four seconds and splits at each megabyte.
const char kHealthyRecordings[] =
    R"(<live id="13" appname="live" livename="hd" recordType="2" format="flv" />)"
    R"(<live id="14" appname="live" livename="cut" recordType="2" format="flv" splitFileSize="1" />)";
constexpr int64_t kSplitBytes = 1048576;

int64_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// Milliseconds from the moment the file that the channel records into has passed the split size to the
// start of the next file, for a file begun by a split (so that the passing is seen as it happens); -1
// when either does not come within the limits.
int64_t splitMs(RtmpTestServer& server, const std::string& channel) {
    const auto latest = [&] { return testsupport::latestRecordingFileInLog(server.log(), channel); };
    const std::string before = latest();
    std::string file;
    if (!testsupport::eventually([&] { return (file = latest()) != before && !file.empty(); },
                                 std::chrono::seconds(60))) {
        return -1;
    }
    if (!testsupport::eventually([&] { return sizeOf(file) > kSplitBytes; }, std::chrono::seconds(60))) return -1;
    const auto passed = Clock::now();
    if (!testsupport::eventually([&] { return latest() != file; }, std::chrono::seconds(kGiveUpSeconds))) return -1;
    return msSince(passed);
}

// The time of day of the first log line from `from` on that holds `text`, in milliseconds, as the
// server stamped it ("2026-01-01 12:00:00,000 [INFO] ..."); -1 when there is none.
int64_t loggedAtMs(const std::string& log, const std::string& text, size_t from = 0) {
    const size_t at = log.find(text, from);
    if (at == std::string::npos) return -1;
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    int hours = 0, minutes = 0, seconds = 0, ms = 0;
    if (std::sscanf(log.c_str() + line, "%*d-%*d-%*d %d:%d:%d,%d", &hours, &minutes, &seconds, &ms) != 4) return -1;
    return ((hours * 60LL + minutes) * 60 + seconds) * 1000 + ms;
}

// The largest step between two video frames of the file that follow each other, in milliseconds: a
// stretch of frames dropped shows as a step far beyond the frame period.
long long largestVideoStepMs(const testsupport::ProbedFile& probed) {
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    long long largest = 0;
    for (size_t n = 1; n < video.size(); ++n) {
        largest = std::max(largest, probed.ms(video[n], video[n].dts) - probed.ms(video[n - 1], video[n - 1].dts));
    }
    return largest;
}

// The index's record of the file; empty when it has none.
std::map<std::string, std::string> recordOfFile(RtmpTestServer& server, const std::string& file) {
    for (std::map<std::string, std::string>& record : testsupport::indexRecords(server.file("recordIndex"))) {
        if (record["file"] == file) return record;
    }
    return {};
}

// While the other file system is frozen under more jobs than the disk pools have threads, the healthy
// one's recordings go on as before: a 20 Mbit/s recording keeps every frame published, in one file
// without a hole and without a line saying its disk does not keep up, and a recording splits as soon
// as before the freeze. SIGTERM then stops the server within its limit, whatever the frozen disk does:
// the ports close, the healthy recordings are finished (their records closed, their files playable),
// and the process, whose threads on the frozen disk end only once it answers, ends with status 0 after
// the thaw.
TEST(DiskSharesEndToEnd, HealthyRecordingsKeepUpSplitAndAreFinishedByTheStopWhileAFileSystemIsFrozen) {
    RtmpTestServer server(twoDisksServer(kHealthyRecordings));
    std::filesystem::create_directories(server.file("data"));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    const std::string frozenMount = server.file("data/frozen");
    const std::string clip = frozenClip();
    ASSERT_FALSE(clip.empty());
    copyFrozenPlays(server, clip);
    const std::vector<FlvTag> tags = readFlvTags(clip);
    ASSERT_FALSE(tags.empty());
    // Both made before the server is timed: the first test to ask encodes them.
    const testsupport::TestMedia camera = testsupport::highRateCamera(14);
    ASSERT_FALSE(testsupport::encodedClip(camera, "flv").empty());
    testsupport::TestMedia cutMedia;
    cutMedia.seconds = 300;
    cutMedia.pattern = "testsrc2";
    cutMedia.videoOptions = {"-preset", "ultrafast", "-b:v", "2M"};
    ASSERT_FALSE(testsupport::encodedClip(cutMedia, "flv").empty());
    ASSERT_TRUE(server.httpStarted()) << server.log();

    SpawnedProgram cutPublisher(testsupport::publishCommand(cutMedia, server.url("live/cut")), server.file("cut.out"),
                                server.file("cut.err"));
    ASSERT_TRUE(server.waitForLog("recording of live/cut starts: ", 60000)) << server.log();
    const int64_t splitBefore = splitMs(server, "live/cut");
    ASSERT_GE(splitBefore, 0) << "no split before the freeze\n" << server.log();

    RtmpLoadClients frozenClients(frozenUrl(server), 10000,
                                  [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
    size_t frozenAt = 0;
    ASSERT_NO_FATAL_FAILURE(freezeUnderLoad(server, disk, tags, frozenClients, &frozenAt));

    // The 20 Mbit/s camera is published while live/cut splits.
    const std::string progress = server.file("hd.progress");
    SpawnedProgram hdPublisher(testsupport::publishCommand(camera, server.url("live/hd"), progress),
                               server.file("hd.out"), server.file("hd.err"));
    for (const char* when : {"during the freeze", "later in the freeze"}) {
        const int64_t split = splitMs(server, "live/cut");
        EXPECT_GE(split, 0) << "no split " << when << "\n" << server.log();
        EXPECT_LE(split, 3 * splitBefore + 5000) << "the split took " << split << " ms " << when << ", " << splitBefore
                                                 << " ms before";
    }
    ASSERT_EQ(hdPublisher.wait(120000), 0) << testsupport::readWholeFile(server.file("hd.err"));
    const double published = testsupport::publishedSeconds(progress);
    ASSERT_TRUE(server.waitForLog("recording of live/hd stops: ", 60000)) << server.log();
    const std::string hdFile = testsupport::recordingFileInLog(server.log(), "live/hd");
    ASSERT_TRUE(cutPublisher.running()) << "live/cut's publisher ended before the stop";

    const std::string signalledLog = server.log();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.waitForLog("stopping: done, the server exits", 120000)) << server.log();
    const std::string log = server.log();
    // Within the stop's own limit, as the server counts it from the signal (its lines' stamps: a loaded
    // machine delays the test's view of them, not the server's deadline).
    const int64_t received = loggedAtMs(log, "stopping: SIGTERM received", signalledLog.size());
    const int64_t portsClosed = loggedAtMs(log, "stopping: closed 5 listening ports", signalledLog.size());
    const int64_t done = loggedAtMs(log, "stopping: done, the server exits", signalledLog.size());
    ASSERT_GE(received, 0) << log;
    ASSERT_GE(portsClosed, 0) << log;
    EXPECT_LE((portsClosed - received + 86400000) % 86400000, ServerStop::kStopLimit.count()) << log;
    EXPECT_LE((done - received + 86400000) % 86400000, ServerStop::kStopLimit.count()) << log;

    // Nothing of the healthy disk was held: neither a recording, nor a write, nor a call.
    const std::string healthy = server.file("data/live/");
    EXPECT_EQ(linesWithBoth(log, healthy, "does not keep up"), "");
    EXPECT_EQ(linesWithBoth(log, healthy, "its writes wait for disk threads"), "");
    EXPECT_EQ(linesWithBoth(log, healthy, "is not finished within the stop's time limit"), "");
    EXPECT_EQ(linesWithBoth(log, healthy, "are not written within the stop's time limit"), "");
    for (const std::string& line : testsupport::linesWith(log, {"stopping: ", " disk calls on "})) {
        EXPECT_NE(line.find(frozenMount), std::string::npos) << line;
    }

    // The 20 Mbit/s recording holds what was published: from its first key frame to its end, with no
    // frame missing between.
    const testsupport::ProbedFile hd = testsupport::probeFile(hdFile);
    const std::vector<testsupport::ProbedPacket> hdVideo = hd.packetsOf("video");
    ASSERT_FALSE(hdVideo.empty()) << hdFile;
    const double recordedSeconds =
        (hd.ms(hdVideo.back(), hdVideo.back().dts) - hd.ms(hdVideo.front(), hdVideo.front().dts)) / 1000.0;
    EXPECT_GT(recordedSeconds, published - 1) << hdFile << " against " << published << " s published";
    EXPECT_LE(largestVideoStepMs(hd), 200) << hdFile;
    EXPECT_GE(static_cast<double>(hdVideo.size()), (published - 1) * camera.rate) << hdFile;

    // Each file of live/cut is finished: its record closed, and it plays. The last one may have begun so
    // close to the stop (a loaded machine) that no tag reached it: such a file is removed and its record
    // closed as removed, with a line.
    const std::vector<std::string> cuts = testsupport::linesWith(log, {"recording of live/cut starts: "});
    ASSERT_GE(cuts.size(), 4u) << log;
    for (const std::string& line : cuts) {
        const std::string file = testsupport::latestRecordingFileInLog(line, "live/cut");
        SCOPED_TRACE(file);
        std::map<std::string, std::string> record = recordOfFile(server, file);
        if (line == cuts.back() &&
            log.find("recording live/cut received no media: " + file + " is removed") != std::string::npos) {
            EXPECT_EQ(record["status"], "5");
            EXPECT_FALSE(std::filesystem::exists(file));
            continue;
        }
        EXPECT_EQ(record["status"], "1");
        EXPECT_NE(record["endDate"], "");
        EXPECT_FALSE(testsupport::probeFile(file).packetsOf("video").empty());
    }

    // The process ends, with its status from the stop, once the frozen disk lets its threads go. A build
    // with the leak check looks through the whole heap first, which a loaded machine makes slow.
    ASSERT_TRUE(disk.thaw());
    const int pid = server.pid();
    EXPECT_EQ(server.wait(180000), 0) << testsupport::threadNamesOf(pid) << "\n" << server.log();
}

// Two healthy channels of the test below: live/man records on request, live/auto as soon as it is published.
const char kHealthyStarts[] =
    R"(<live id="15" appname="live" livename="man" recordType="0" format="flv" />)"
    R"(<live id="16" appname="live" livename="auto" recordType="2" format="flv" />)";
// From the ask to the file and its record: the held time (a healthy disk's jobs once waited for the
// frozen one's to be seen held) and a margin for a busy machine.
constexpr int64_t kRecordStartBoundMs = 2000 + 8000;

// Milliseconds until the channel's latest recording's file holds bytes and the index lists it as
// recording; -1 when that does not come within kGiveUpSeconds.
int64_t recordOpenMs(RtmpTestServer& server, const std::string& channel, size_t logFrom, Clock::time_point asked) {
    std::string file;
    const bool open = testsupport::eventually(
        [&] {
            if (file.empty() && server.log().find("recording of " + channel + " starts: ", logFrom) != std::string::npos) {
                file = testsupport::latestRecordingFileInLog(server.log(), channel);
            }
            return !file.empty() && sizeOf(file) > 0 && recordOfFile(server, file)["status"] == "0";
        },
        std::chrono::seconds(kGiveUpSeconds));
    return open ? msSince(asked) : -1;
}

// The holders that the record index's wait lines name, each with its number of lines.
std::map<std::string, int> indexWaitLinesByHolder(const std::string& log) {
    std::map<std::string, int> holders;
    for (const std::string& line : testsupport::linesWith(log, {"[ERROR] record index: waiting "})) {
        const size_t file = line.find("for the lock file ");
        const size_t holder = line.find(", ", file) + 2;
        std::string who = line.substr(holder, line.find("; ", holder) - holder);
        // How long a try has run is said ("has not returned for 10017 ms"), but it is the same holder
        // from one line to the next.
        const size_t runTime = who.find("has not returned for ");
        if (runTime != std::string::npos) who.erase(runTime + 16, who.find(" ms", runTime) + 3 - (runTime + 16));
        ++holders[who];
    }
    return holders;
}

// While a frozen file system holds its share of both disk pools, with recordings of its own stopping
// and their index edits queued, recordings of the healthy disk start as at any time: StartRecord's file
// and record are open within a bound, as are those of a channel that records when published (its start
// reads the index twice first); neither is said to wait for its own disk; and the record index says a
// wait at most once a minute for each holder.
TEST(DiskSharesEndToEnd, RecordingsOfTheHealthyDiskOpenTheirFilesAndRecordsWhileAFrozenOneHoldsItsShare) {
    RtmpTestServer server(twoDisksServer(kHealthyStarts));
    std::filesystem::create_directories(server.file("data"));
    testsupport::FrozenDisk disk(server.folder(), server.file("data/frozen"));
    if (!disk.usable()) GTEST_SKIP() << "no file system to freeze: " << disk.why();
    // Mounted while the server runs: a recording begun at once already counts under the new disk.
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const std::string clip = frozenClip();
    ASSERT_FALSE(clip.empty());
    copyFrozenPlays(server, clip);
    const std::vector<FlvTag> tags = readFlvTags(clip);
    ASSERT_FALSE(tags.empty());
    const testsupport::rtmpload::Url url = liveUrl(server);
    const auto noFrames = [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {};
    RtmpLoadClients manPublisher(url, 10000, noFrames);
    manPublisher.addPublisher("man", 1, tags);
    ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes live/man", 60000))
        << manPublisher.firstFailure() << "\n" << server.log();

    auto frozenClients = std::make_unique<RtmpLoadClients>(frozenUrl(server), 10000, noFrames);
    size_t frozenAt = 0;
    ASSERT_NO_FATAL_FAILURE(freezeUnderLoad(server, disk, tags, *frozenClients, &frozenAt));
    const auto frozenSince = Clock::now();
    // The frozen channels' publishers leave: their stops queue the index's edits of their records, whose
    // files wait for the frozen disk.
    frozenClients.reset();

    size_t asked = server.log().size();
    auto askedAt = Clock::now();
    const std::optional<std::string> started = testsupport::adminRequest(
        server.adminPort(), "StartRecord", R"({"appName":"live","name":"man","recordFile":"asked"})");
    ASSERT_TRUE(started.has_value());
    EXPECT_NE(started->find("asked"), std::string::npos) << *started;
    const int64_t manMs = recordOpenMs(server, "live/man", asked, askedAt);
    EXPECT_GE(manMs, 0) << "live/man's file and record did not open\n" << server.log();
    EXPECT_LE(manMs, kRecordStartBoundMs) << server.log();

    asked = server.log().size();
    askedAt = Clock::now();
    RtmpLoadClients autoPublisher(url, 10000, noFrames);
    autoPublisher.addPublisher("auto", 2, tags);
    const int64_t autoMs = recordOpenMs(server, "live/auto", asked, askedAt);
    EXPECT_GE(autoMs, 0) << "live/auto's file and record did not open\n" << server.log();
    // From the publish on: the publisher's own start is part of it, hence the second bound.
    EXPECT_LE(autoMs, 2 * kRecordStartBoundMs) << server.log();

    const std::string log = server.log();
    for (const char* channel : {"live/man", "live/auto"}) {
        EXPECT_TRUE(testsupport::linesWith(log, {std::string("recording of ") + channel + " waits for its disk"}).empty())
            << log;
    }
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - frozenSince).count();
    for (const auto& [holder, lines] : indexWaitLinesByHolder(log.substr(frozenAt))) {
        EXPECT_LE(lines, minutes + 1) << holder << "\n" << log;
    }
    ASSERT_TRUE(disk.thaw());
    EXPECT_TRUE(server.running());
}

}  // namespace
