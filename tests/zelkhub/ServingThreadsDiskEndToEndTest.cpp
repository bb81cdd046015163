// The serving threads of the built zelkhub (event loops, stream tasks, paced tasks) make no call that
// touches the disk, so that a hung disk holds only the threads of its own files: strace follows each of
// them while real clients publish, record (with a split), play live over each protocol, play a
// time-shift channel, a delayed channel, a file-fed channel, a play list, VOD files, a web page and a
// missing one, an admin command records on request, a delayed recorded publication ends, and SIGTERM
// stops the server. What the serving threads did is reported by call site: a read or write of a regular
// file counts as much as a call that takes a path, and only an event loop's sendfile from a file it
// holds open is let through (tests/support/StraceDiskCalls.h).
#include "tests/support/AdminPortClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/HlsPlaylistSegments.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadSyscallTrace.h"
#include "tests/zelkhub/HourTimeline.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

// How long a client waits for the server at each step, and how long it may take in all: long, since
// with stacks (below) each traced call makes the serving thread wait.
constexpr int kClientPatienceSeconds = 60;
constexpr int kClientTimeoutMs = 180000;
// How far back in the hour the time-shift player starts, behind the live edge of 3 s.
constexpr int kBackMs = 7000;
// How long the delayed channel's publication lasts: it ends, and its recording with it, before the stop.
constexpr int kDelayedPublishSeconds = 20;

// live/rec records (a new file for each megabyte) and cuts HLS segments; live/ts keeps the hour's
// time-shift file; live/manual records only on command; live/late is sent two seconds late, through
// its buffer files, and recorded; live/files plays `feed` in turn, and live/loop plays it as its play
// list's item.
std::string channels(const std::string& feed) {
    return R"(<live id="3" appname="live" livename="rec" recordType="2" format="flv" splitFileSize="1" enableHLS="true" />)"
           R"(<live id="4" appname="live" livename="ts" playback="true" />)"
           R"(<live id="5" appname="live" livename="manual" recordType="0" format="flv" />)"
           R"(<live id="6" appname="live" livename="late" recordType="2" format="flv" delaySeconds="2" />)"
           R"(<live id="7" appname="live" livename="files" flv=")" + feed + ";" + feed + R"(" />)" +
           R"(<live id="8" appname="live" livename="loop" right="5"><items><item type="flv" id="1" value=")" + feed +
           R"(" /></items></live>)";
}

const char kVodInfo[] =
    R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";

// A client run to its end; its output and complaints go to files named after it.
struct Client {
    std::string name;
    std::unique_ptr<SpawnedProgram> program;
};

Client run(const RtmpTestServer& server, const std::string& name, const std::vector<std::string>& command) {
    return {name, std::make_unique<SpawnedProgram>(command, server.file(name + ".out"), server.file(name + ".err"))};
}

// ffmpeg copying `seconds` of the input (all of it when 0) into a file of that format; `inputOptions`
// go before the input.
Client ffmpegPlayer(const RtmpTestServer& server, const std::string& name, std::vector<std::string> inputOptions,
                    const std::string& input, int seconds, const std::string& format) {
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    command.insert(command.end(), inputOptions.begin(), inputOptions.end());
    command.insert(command.end(), {"-i", input});
    if (seconds > 0) command.insert(command.end(), {"-t", std::to_string(seconds)});
    command.insert(command.end(), {"-c", "copy", "-f", format, "-y", server.file(name + ".media")});
    return run(server, name, command);
}

const std::string kPatienceUs = std::to_string(kClientPatienceSeconds * 1000000);
const std::vector<std::string> kNetworkTimeout = {"-rw_timeout", kPatienceUs};
const std::vector<std::string> kRtspOverTcp = {"-rtsp_transport", "tcp", "-timeout", kPatienceUs};

// curl fetching the target (with `extra` options) into a file; it prints the status.
Client curlFetch(const RtmpTestServer& server, const std::string& name, const std::string& target,
                 const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command = {"curl", "-s", "--max-time", std::to_string(kClientTimeoutMs / 1000),
                                        "-o", server.file(name + ".body"), "-w", "%{http_code}"};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(server.httpUrl(target));
    return run(server, name, command);
}

// The file position of the second video key frame of an FLV file, where an HTTP play with ?start= may
// begin; -1 when ffprobe finds none.
long secondKeyFramePosition(const std::string& file) {
    std::string packets;
    testsupport::runProgram(
        {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pos,flags", "-of", "csv=p=0", file},
        packets);
    int keyFrames = 0;
    for (size_t line = 0; line < packets.size(); line = packets.find('\n', line) + 1) {
        const std::string entry = packets.substr(line, packets.find('\n', line) - line);
        if (entry.find(",K") != std::string::npos && ++keyFrames == 2) return std::atol(entry.c_str());
        if (packets.find('\n', line) == std::string::npos) break;
    }
    return -1;
}

std::string ask(const RtmpTestServer& server, const std::string& command, const std::string& body) {
    return testsupport::adminRequest(server.adminPort(), command, body).value_or("<none>");
}

}  // namespace

TEST(ServingThreadsDiskEndToEnd, EventLoopsStreamTasksAndPacedTasksTouchNoDiskFromPublishingToTheStop) {
    const std::string zone = zoneAtHalfPast();
    setenv("TZ", zone.c_str(), 1);
    tzset();
    // The file-fed channels' file, there before the server starts them.
    testsupport::TempFolder media;
    testsupport::TestMedia clip;
    clip.seconds = 4;
    const std::string feed = media.file("feed.flv");
    ASSERT_TRUE(testsupport::makeTestClip(clip, feed));
    RtmpTestServer::Options options;
    options.timeZone = zone;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels = channels(feed);
    options.vodInfo = kVodInfo;
    // The shipped log level: a line logged from a traced thread waits for its strace while holding the
    // log's lock, which every thread then queues on.
    options.debugLog = false;
    options.environment = {"ZELK_TEST_TIMESHIFT_LIVE_EDGE_MS=3000",
                           testsupport::ThreadSyscallTrace::programEnvironment()};
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    std::filesystem::create_directories(server.file("web"));
    testsupport::writeWholeFile(server.file("web/index.html"), "<!DOCTYPE html><html><body>zelkhub</body></html>\n");
    // Larger than the first piece of a body that a delivery reads on a disk thread: the loop sends the rest.
    testsupport::writeWholeFile(server.file("web/large.bin"), testsupport::randomBytes(2 << 20, 7));
    for (const char* name : {"clip.flv", "clip.mp4"}) {
        ASSERT_TRUE(testsupport::makeTestClip(clip, server.file(std::string("data/vod/") + name)));
    }
    const long flvSeek = secondKeyFramePosition(server.file("data/vod/clip.flv"));
    ASSERT_GT(flvSeek, 0);
    // A megabyte every four seconds, so that live/rec's recording splits within the test. Both last
    // longer than the test, whose stop ends them. Their clips are made (when not at hand) before the trace.
    testsupport::TestMedia heavy;
    heavy.seconds = 300;
    heavy.pattern = "testsrc2";
    heavy.videoOptions = {"-preset", "ultrafast", "-b:v", "2M"};
    testsupport::TestMedia light;
    light.seconds = 300;
    testsupport::TestMedia delayed;
    delayed.seconds = kDelayedPublishSeconds;
    const std::string timeShiftProgress = server.file("ts.progress");
    const std::vector<std::pair<std::string, std::vector<std::string>>> publishCommands = {
        {"publish-rec", testsupport::publishCommand(heavy, server.url("live/rec"))},
        {"publish-ts", testsupport::publishCommand(light, server.url("live/ts"), timeShiftProgress)},
        {"publish-manual", testsupport::publishCommand(light, server.url("live/manual"))},
    };
    const std::pair<std::string, std::vector<std::string>> delayedPublish = {
        "publish-late", testsupport::publishCommand(delayed, server.url("live/late"))};
    ASSERT_TRUE(server.httpStarted()) << server.log();

    // ZELK_TEST_STRACE_STACKS=1 in the test's environment adds the stack of each call to the report: what
    // is needed to find the call sites, but each call then costs the traced thread tens of milliseconds.
    const bool stacks = std::getenv("ZELK_TEST_STRACE_STACKS") != nullptr;
    testsupport::ThreadSyscallTrace trace(server.pid(), server.folder(), stacks);
    if (!trace.unavailable().empty()) GTEST_SKIP() << trace.unavailable();

    std::vector<Client> publishers;
    for (const auto& [name, command] : publishCommands) publishers.push_back(run(server, name, command));
    Client latePublisher = run(server, delayedPublish.first, delayedPublish.second);
    for (const char* channel : {"live/rec", "live/ts", "live/manual", "live/late"}) {
        ASSERT_TRUE(server.waitForLog("[INFO] client 127.0.0.1 publishes " + std::string(channel), 60000))
            << server.log();
    }

    // HLS: the playlist and a segment it lists.
    std::string playlist;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            testsupport::runProgram({"curl", "-s", "--max-time", "10", server.httpUrl("/hls/live/rec/stream.m3u8")},
                                    playlist);
            return testsupport::listedHlsSegments(playlist).size() >= 2;
        },
        std::chrono::seconds(60)))
        << playlist << server.log();

    std::vector<Client> clients;
    clients.push_back(curlFetch(server, "hls-segment", testsupport::listedHlsSegments(playlist).back()));
    clients.push_back(ffmpegPlayer(server, "live-rtmp", kNetworkTimeout, server.url("live/rec"), 3, "flv"));
    clients.push_back(
        ffmpegPlayer(server, "live-http-flv", kNetworkTimeout, server.httpUrl("/flv/live/rec"), 3, "flv"));
    clients.push_back(
        ffmpegPlayer(server, "live-http-ts", kNetworkTimeout, server.httpUrl("/ts/live/rec"), 3, "mpegts"));
    clients.push_back(ffmpegPlayer(server, "live-rtsp", kRtspOverTcp, server.rtspUrl("live/rec"), 3, "matroska"));
    for (const std::string ending : {"flv", "mp4"}) {
        clients.push_back(
            ffmpegPlayer(server, "vod-rtmp-" + ending, kNetworkTimeout, server.url("vod/clip." + ending), 0, "flv"));
        clients.push_back(ffmpegPlayer(server, "vod-rtsp-" + ending, kRtspOverTcp, server.rtspUrl("vod/clip." + ending),
                                       2, "matroska"));
        clients.push_back(curlFetch(server, "vod-http-" + ending, "/vod/clip." + ending));
    }
    clients.push_back(curlFetch(server, "vod-http-range", "/vod/clip.mp4", {"-r", "1000-9999"}));
    clients.push_back(curlFetch(server, "vod-http-flv-seek", "/vod/clip.flv?start=" + std::to_string(flvSeek)));
    clients.push_back(curlFetch(server, "web-page", "/index.html"));
    clients.push_back(curlFetch(server, "web-large", "/large.bin"));
    // A missing page, asked for twice: the second answer may come from what the first found.
    clients.push_back(curlFetch(server, "missing-page", "/missing.html"));
    clients.push_back(curlFetch(server, "missing-page-again", "/missing.html"));
    clients.push_back(ffmpegPlayer(server, "delayed-rtmp", kNetworkTimeout, server.url("live/late"), 2, "flv"));
    clients.push_back(ffmpegPlayer(server, "file-fed-rtmp", kNetworkTimeout, server.url("live/files"), 2, "flv"));
    clients.push_back(ffmpegPlayer(server, "play-list-rtmp", kNetworkTimeout, server.url("live/loop"), 2, "flv"));

    // A recording on request of a channel that records nothing by itself.
    const std::string started =
        ask(server, "StartRecord", R"({"appName":"live","name":"manual","recordFile":"asked.flv"})");
    EXPECT_NE(started.find("asked"), std::string::npos) << started;
    EXPECT_TRUE(server.waitForLog("recording of live/manual starts: ", 60000)) << server.log();

    // The time-shift channel played from a few seconds back, out of the hour's file.
    ASSERT_TRUE(
        testsupport::eventually([&] { return testsupport::publishedSeconds(timeShiftProgress) >= kBackMs / 1000 + 2; },
                                std::chrono::seconds(60)))
        << readWholeFile(server.file("publish-ts.err"));
    LibrtmpPlayer timeShift(server.url("live/ts"), false, kClientPatienceSeconds);
    EXPECT_TRUE(timeShift.play(positionInHour() - kBackMs));
    LibrtmpPlayer::Packet packet;
    EXPECT_TRUE(
        timeShift.until([](const LibrtmpPlayer::Packet& p) { return p.type == 9 && !isSequenceHeader(p); }, &packet));

    for (Client& client : clients) {
        EXPECT_EQ(client.program->wait(kClientTimeoutMs), 0)
            << client.name << ": " << readWholeFile(server.file(client.name + ".err"));
    }
    for (const char* fetched :
         {"hls-segment", "vod-http-flv", "vod-http-mp4", "vod-http-flv-seek", "web-page", "web-large"}) {
        EXPECT_EQ(readWholeFile(server.file(std::string(fetched) + ".out")), "200") << fetched;
    }
    EXPECT_EQ(readWholeFile(server.file("vod-http-range.out")), "206");
    for (const char* fetched : {"missing-page", "missing-page-again"}) {
        EXPECT_EQ(readWholeFile(server.file(std::string(fetched) + ".out")), "404") << fetched;
    }

    EXPECT_TRUE(server.waitForLog("[INFO] start recording because split file size arrives, live/rec", 90000))
        << server.log();
    EXPECT_EQ(ask(server, "StopRecord", R"({"appName":"live","name":"manual"})"), "ok");
    EXPECT_TRUE(server.waitForLog("recording of live/manual stops: ", 60000)) << server.log();
    // The delayed channel's publication has ended: its stream closed and its recording stopped.
    EXPECT_EQ(latePublisher.program->wait(kClientTimeoutMs), 0) << readWholeFile(server.file("publish-late.err"));
    EXPECT_TRUE(server.waitForLog("recording of live/late stops: ", 60000)) << server.log();

    // The stop is traced too, with the publishers still on: it closes their streams and recordings.
    for (const Client& publisher : publishers) {
        EXPECT_TRUE(publisher.program->running())
            << publisher.name << ": " << readWholeFile(server.file(publisher.name + ".err"));
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(testsupport::ProgramUnderTest::kStopMs), 0) << server.log();
    ASSERT_EQ(trace.finish(60000), "");

    // The files sent over HTTP leave the event loops, past the first piece their delivery reads on a disk
    // thread, by reads of the page cache from the kept descriptors: seen, so the trace saw what the loops'
    // descriptors are.
    EXPECT_GT(trace.loopCachedReads(), 0);
    const std::vector<testsupport::DiskCallSite> sites = trace.servingThreadDiskCalls();
    EXPECT_TRUE(sites.empty()) << (trace.withStacks() ? "" : "(without stacks: ZELK_TEST_STRACE_STACKS=1 adds them)\n")
                               << testsupport::describe(sites);
}
