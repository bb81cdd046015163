// Media that zelkhub gets from the transfer program the watchdog starts: split pieces of a VOD file
// over HTTP, a lazily pulled channel whose source is zelkhub's own RTSP output of another channel, and
// a transcoded output stream, each checked with curl, ffmpeg and ffprobe.
#include "common/JsonText.h"
#include "common/ServerUtil.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/AdminPortClient.h"
#include "tests/support/Elapsed.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/RtmpLoadClients.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <numeric>
#include <sstream>
#include <thread>

namespace {

using testsupport::eventually;
using testsupport::msSince;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

std::string ask(const RtmpTestServer& server, const std::string& command, const std::string& body = "") {
    return testsupport::adminRequest(server.adminPort(), command, body).value_or("<none>");
}

// How often `text` occurs in `log`.
size_t count(const std::string& log, const std::string& text) {
    size_t found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    return found;
}

// The connected users that the server counts as viewers or publishers of `path` ("app/name").
int viewersOf(const RtmpTestServer& server, const std::string& path) {
    Json::Value users;
    if (!parseJsonText(ask(server, "GetConnectionInfos"), users)) return -1;
    int count = 0;
    for (const Json::Value& user : users) {
        if (user["appname"].asString() + "/" + user["livename"].asString() == path) ++count;
    }
    return count;
}

RtmpTestServer::Options withRelay(RtmpTestServer::Options options) {
    options.withTransferProgram = true;
    return options;
}

// The server with the built zelkrelay beside it, ready once the watchdog has started it and it has
// registered.
struct ServerWithRelay {
    explicit ServerWithRelay(const RtmpTestServer::Options& options) : server(withRelay(options)) {}
    bool ready() {
        return server.started() && server.httpStarted() &&
               eventually([&] { return ask(server, "GetPlugName", "zelkrelay.exe") == "ok"; }, std::chrono::seconds(60));
    }
    std::string logs() const { return server.log() + readWholeFile(server.file("logs/zelkrelay.log")); }
    RtmpTestServer server;
};

std::unique_ptr<SpawnedProgram> publish(const RtmpTestServer& server, const std::string& path,
                                        const testsupport::TestMedia& media) {
    const std::string logs = server.file("publisher-" + std::to_string(media.seconds));
    return std::make_unique<SpawnedProgram>(testsupport::publishCommand(media, server.url(path)), logs + ".out",
                                            logs + ".err");
}

// Runs a client to its end; its exit status (-1 after the time-out).
int runClient(const std::vector<std::string>& command, const std::string& logs) {
    SpawnedProgram client(command, logs + ".out", logs + ".err");
    return client.wait(kClientTimeoutMs);
}

// `seconds` of a live stream copied into an FLV file by ffmpeg; true when ffmpeg ended well.
bool record(const std::string& url, int seconds, const std::string& file) {
    return runClient({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-rw_timeout", "15000000", "-i", url,
                      "-t", std::to_string(seconds), "-c", "copy", "-y", file},
                     file) == 0;
}

// Whether a second of the live stream at `path` is recorded into `file` within a minute (its publisher
// has started).
bool playsASecond(const RtmpTestServer& server, const std::string& path, const std::string& file) {
    return eventually([&] { return record(server.url(path), 1, file); }, std::chrono::seconds(60));
}

// One curl download: its HTTP status, 0 when curl failed.
int download(const std::string& url, const std::string& file) {
    std::string status;
    const int exit = testsupport::runProgram(
        {"curl", "-s", "--max-time", "60", "-o", file, "-w", "%{http_code}", url}, status);
    return exit == 0 ? std::atoi(status.c_str()) : 0;
}

size_t reorderedPackets(const std::vector<testsupport::ProbedPacket>& packets) {
    return static_cast<size_t>(std::count_if(packets.begin(), packets.end(),
                                             [](const testsupport::ProbedPacket& packet) { return packet.pts != packet.dts; }));
}

TEST(ZelkhubRelayMedia, ASplitVodFileIsCutByTheTransferProgramAndServedWholeThenFromATime) {
    RtmpTestServer::Options options;
    options.vodInfo = "<vods><vod id=\"1\" appname=\"vod\" /></vods>";
    options.extraStartup = "<splitFileSeconds>2</splitFileSeconds>";
    ServerWithRelay hub(options);
    ASSERT_TRUE(hub.ready()) << hub.logs();
    for (const char* folder : {"data", "data/vod"}) ::mkdir(hub.server.file(folder).c_str(), 0755);
    // Matroska is sent as split pieces; six seconds with a key frame every second.
    testsupport::TestMedia media;
    media.seconds = 6;
    media.size = "160x120";
    ASSERT_TRUE(testsupport::makeTestClip(media, hub.server.file("data/vod/whole.mkv")));
    testsupport::TempFolder downloads;

    ASSERT_EQ(download(hub.server.httpUrl("/vod/whole.mkv"), downloads.file("whole.flv")), 200) << hub.logs();
    const testsupport::ProbedFile whole = testsupport::probeFile(downloads.file("whole.flv"));
    const auto video = whole.packetsOf("video");
    ASSERT_FALSE(video.empty()) << hub.logs();
    EXPECT_FALSE(whole.packetsOf("audio").empty());
    EXPECT_NEAR(static_cast<double>(whole.ms(video.back(), video.back().dts)), 6000, 600);
    for (size_t i = 1; i < video.size(); ++i) EXPECT_GE(video[i].dts, video[i - 1].dts) << "packet " << i;
    const std::string pieces = hub.server.file("data/vod/whole.mkv.vsplit/");
    for (const char* name : {"1.ada", "2.ada", "3.ada", "whole.mkv.ini", "whole.mkv.finish"}) {
        struct stat info {};
        EXPECT_EQ(::stat((pieces + name).c_str(), &info), 0) << name;
    }

    // From a time, through the finished folder's index: a key frame at its time in the whole file first.
    ASSERT_EQ(download(hub.server.httpUrl("/vod/whole.mkv?start=3"), downloads.file("from.flv")), 200) << hub.logs();
    const testsupport::ProbedFile from = testsupport::probeFile(downloads.file("from.flv"));
    ASSERT_FALSE(from.packets.empty()) << hub.logs();
    const testsupport::ProbedPacket& first = from.packets.front();
    EXPECT_EQ(from.streams[static_cast<size_t>(first.stream)].codecType, "video");
    EXPECT_TRUE(first.key);
    EXPECT_GE(from.ms(first, first.dts), 3000);
    EXPECT_LT(from.ms(first, first.dts), 4100);
    EXPECT_LT(from.packetsOf("video").size(), video.size()) << "not the whole file";
}

TEST(ZelkhubRelayMedia, ALazyChannelPulledFromTheServersOwnRtspOutputKeepsTheSourcesBFrameTimes) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::TestMedia source;
    source.seconds = 60;
    source.videoOptions = {"-preset", "ultrafast", "-x264-params", "bframes=2:b-adapt=0"};
    std::unique_ptr<SpawnedProgram> publisher = publish(hub.server, "live/stream", source);
    ASSERT_TRUE(playsASecond(hub.server, "live/stream", media.file("source.flv"))) << hub.logs();
    ASSERT_GT(reorderedPackets(testsupport::probeFile(media.file("source.flv")).packetsOf("video")), 0u);

    const std::string pulled = R"({"appName":"live","name":"lazy","push":false,"format":"flv","lazyPull":true,)"
                               R"("autoClosePull":true,"pullStream":{"url":")" +
                               hub.server.rtspUrl("live/stream") + R"("}})";
    ASSERT_EQ(ask(hub.server, "AddLive", pulled), "ok");
    ASSERT_TRUE(record(hub.server.url("live/lazy"), 4, media.file("lazy.flv"))) << hub.logs();
    const testsupport::ProbedFile played = testsupport::probeFile(media.file("lazy.flv"));
    const auto video = played.packetsOf("video");
    ASSERT_GT(video.size(), 50u) << hub.logs();
    EXPECT_FALSE(played.packetsOf("audio").empty());
    // The pictures that B-frames come before are presented after they are decoded, as in the source.
    EXPECT_GT(reorderedPackets(video), video.size() / 4);
    for (const testsupport::ProbedPacket& packet : video) EXPECT_GE(packet.pts, packet.dts);
    // The pictures are shown one frame (40 ms at 25 fps) apart, as in the source, whatever the sound
    // around them; and the decoder takes them without complaint.
    std::vector<long long> presented;
    for (const testsupport::ProbedPacket& packet : video) presented.push_back(packet.pts);
    std::sort(presented.begin(), presented.end());
    std::vector<long long> gaps(presented.size());
    std::adjacent_difference(presented.begin(), presented.end(), gaps.begin());
    gaps.erase(gaps.begin());
    EXPECT_EQ(std::count(gaps.begin(), gaps.end(), 40), static_cast<long>(gaps.size()))
        << testing::PrintToString(gaps) << hub.logs();
    EXPECT_EQ(runClient({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts", "-of", "csv",
                         media.file("lazy.flv")},
                        media.file("decode")),
              0);
    EXPECT_EQ(readWholeFile(media.file("decode.err")), "") << "the player decodes without complaint";
    EXPECT_TRUE(hub.server.waitForLog("pulled stream live/lazy has no player left: it closes (autoClosePull)", 60000))
        << hub.logs();
}

// A camera pulled before its source is published, over RTSP and over RTMP (a channel the source's server has
// but nobody publishes): both programs say what happened, in the words of the protocol, and the channel's
// recording says that it waits for media.
TEST(ZelkhubRelayMedia, APullOfASourceThatIsNotThereSaysWhyInBothLogs) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    struct Source {
        const char* channel;
        std::string url;
        const char* reason;
    };
    const std::vector<Source> sources = {
        {"cam1", hub.server.rtspUrl("live/nobody"), "Server returned 404 Not Found"},
        {"cam2", hub.server.url("live/stream"),
         "the source is not published (its server answered NetStream.Play.StreamNotFound)"}};
    for (const Source& source : sources) {
        SCOPED_TRACE(source.url);
        const std::string camera = std::string(R"({"appName":"live","name":")") + source.channel +
                                   R"(","push":false,"format":"flv","recordEnabled":true,)"
                                   R"("recordType":2,"pullStream":{"url":")" +
                                   source.url + R"("}})";
        ASSERT_EQ(ask(hub.server, "AddLive", camera), "ok");
        EXPECT_TRUE(eventually(
            [&] {
                return readWholeFile(hub.server.file("logs/zelkrelay.log"))
                           .find("[ERROR] Open " + source.url + " error: " + source.reason) != std::string::npos;
            },
            std::chrono::seconds(60)))
            << hub.logs();
        EXPECT_TRUE(hub.server.waitForLog(std::string("pull of live/") + source.channel + " from " + source.url +
                                              " fails: " + source.reason + "; tried again every 1000 ms until it works",
                                          60000))
            << hub.logs();
        // One ERROR line for the failed open, which says why; the attempts after it are warnings.
        const std::string relayLog = readWholeFile(hub.server.file("logs/zelkrelay.log"));
        size_t errors = 0;
        for (size_t at = relayLog.find("[ERROR]"); at != std::string::npos; at = relayLog.find("[ERROR]", at + 1)) {
            if (relayLog.substr(at, relayLog.find('\n', at) - at).find(source.url) != std::string::npos) ++errors;
        }
        EXPECT_EQ(errors, 1u) << relayLog;
        EXPECT_TRUE(hub.server.waitForLog(std::string("recording of live/") + source.channel + " starts: ", 60000))
            << hub.logs();
    }
    EXPECT_TRUE(hub.server.waitForLog(".flv (it waits for the stream's first media)", 60000)) << hub.logs();
}

// A line of a program's log ("%d [%p] %m"): when it was written, on the system clock, and its text.
struct LogLine {
    std::chrono::system_clock::time_point written;
    std::string text;
};

// The lines of a log that hold `text`, in order; lines whose time cannot be read are left out.
std::vector<LogLine> logLinesWith(const std::string& log, const std::string& text) {
    std::vector<LogLine> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos) continue;
        std::tm local{};
        const char* rest = ::strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &local);
        if (rest == nullptr || *rest != ',') continue;
        local.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&local);
        const int milliseconds = std::atoi(rest + 1);
        found.push_back({std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(milliseconds),
                         line});
    }
    return found;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A channel pulled from `url`, lazily (for its first player, ending with its last) or at once.
std::string pulledChannel(const std::string& name, const std::string& url, bool lazy) {
    return R"({"appName":"live","name":")" + name + R"(","push":false,"format":"flv",)" +
           (lazy ? R"("lazyPull":true,"autoClosePull":true,)" : "") + R"("pullStream":{"url":")" + url + R"("}})";
}

// An RTSP address where nothing listens: its connections are refused.
std::string refusingCamera() {
    return "rtsp://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/live/nothing";
}

// ffmpeg publishing to `camera` for five minutes, its output in `media`, once the camera has it (or a
// minute has passed).
std::unique_ptr<SpawnedProgram> publishTo(const testsupport::RtspTestServer& camera,
                                          const testsupport::TempFolder& media) {
    auto publisher = std::make_unique<SpawnedProgram>(testsupport::rtspPublisherCommand(camera.port(), 300),
                                                      media.file("camera.out"), media.file("camera.err"));
    (void)eventually([&] { return camera.hasPublisher(); }, std::chrono::seconds(60));
    return publisher;
}

// A camera that refuses every connection, pulled for half a minute (the server asks the transfer
// program again about every second): the transfer program's log stays short, and its last lines still
// say why the camera cannot be pulled.
TEST(ZelkhubRelayMedia, ARefusingCameraPulledForHalfAMinuteKeepsItsReasonAmongTheLastLinesOfTheLog) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel("deadcam", refusingCamera(), false)), "ok");
    // The server logs every failed attempt of the pull (at debug level after the first).
    const auto pulledFor = [&]() -> std::chrono::milliseconds {
        const std::vector<LogLine> failures = logLinesWith(hub.server.log(), "pull of live/deadcam f");
        if (failures.empty()) return {};
        return std::chrono::duration_cast<std::chrono::milliseconds>(failures.back().written -
                                                                     failures.front().written);
    };
    // Looked at four times a second: the server's log grows all the while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pulledFor() < std::chrono::seconds(30) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(pulledFor(), std::chrono::seconds(30)) << hub.logs();

    const std::vector<std::string> lines = linesOf(readWholeFile(hub.server.file("logs/zelkrelay.log")));
    const std::string all = testing::PrintToString(lines);
    EXPECT_LE(lines.size(), 40u) << all;
    const size_t last = std::min<size_t>(lines.size(), 20);
    EXPECT_TRUE(std::any_of(lines.end() - static_cast<long>(last), lines.end(),
                            [](const std::string& line) { return line.find("connection refused") != std::string::npos; }))
        << all;
}

// A camera whose session breaks off after a while (a message that cannot be read, with no start line and
// a one-byte body, then the end of the connection): the transfer program's job ends at once with the
// reason, zelkhub asks again, and the channel's player gets pictures again.
TEST(ZelkhubRelayMedia, ACameraThatBreaksOffIsAskedAgainAndItsPlayerGetsPicturesAgain) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::RtspTestServer camera;
    const std::unique_ptr<SpawnedProgram> publisher = publishTo(camera, media);
    ASSERT_TRUE(camera.hasPublisher()) << readWholeFile(media.file("camera.err"));
    // About three seconds of the camera's packets, then the message.
    camera.breakOffNextPlayer(600, "Content-Length: 1\r\n\r\nx");
    const std::string url = "rtspl://127.0.0.1:" + std::to_string(camera.port()) + "/live";
    ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel("brokenoff", url, false)), "ok");
    ASSERT_TRUE(hub.server.waitForLog("pull of live/brokenoff from " + url + " fails: the source ", 60000))
        << hub.logs();
    EXPECT_NE(readWholeFile(hub.server.file("logs/zelkrelay.log")).find("the session ended: the source "),
              std::string::npos)
        << hub.logs();
    EXPECT_TRUE(playsASecond(hub.server, "live/brokenoff", media.file("again.flv"))) << hub.logs();
    EXPECT_FALSE(testsupport::probeFile(media.file("again.flv")).packetsOf("video").empty());
    EXPECT_TRUE(hub.server.waitForLog("pull of live/brokenoff from " + url + " works again", 60000)) << hub.logs();
}

// The transfer program stopped with SIGTERM while it pulls a camera, through its own RTSP client and through
// FFmpeg (its watchdog starts it again a few seconds later): each pull's ERROR in zelkhub's log names the
// stop, where it used to say that the job ended without a reason, no WARN follows while the transfer program
// is away, and each channel is pulled again once it is back.
TEST(ZelkhubRelayMedia, PullsEndedByTheTransferProgramsStopSaySoAndArePulledAgainWhenItIsBack) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::RtspTestServer camera;
    const std::unique_ptr<SpawnedProgram> publisher = publishTo(camera, media);
    ASSERT_TRUE(camera.hasPublisher()) << readWholeFile(media.file("camera.err"));
    const std::string address = "://127.0.0.1:" + std::to_string(camera.port()) + "/live";
    const std::vector<std::pair<std::string, std::string>> pulls = {{"byclient", "rtspl" + address},
                                                                     {"byffmpeg", "rtsp" + address}};
    for (const auto& pull : pulls) {
        ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel(pull.first, pull.second, false)), "ok");
        ASSERT_TRUE(playsASecond(hub.server, "live/" + pull.first, media.file(pull.first + ".flv"))) << hub.logs();
    }
    const int relay = ServerUtil::findProcessOfProgram(hub.server.file("zelkrelay"));
    ASSERT_NE(relay, 0);
    ASSERT_EQ(::kill(relay, SIGTERM), 0);
    for (const auto& pull : pulls) {
        EXPECT_TRUE(hub.server.waitForLog("[ERROR] pull of live/" + pull.first + " from " + pull.second +
                                              " fails: read timestamp error (the transfer program stops: SIGTERM); ",
                                          60000))
            << hub.logs();
    }
    for (const auto& pull : pulls) {
        const std::string pulledAgain = "pull of live/" + pull.first + " from " + pull.second + " works again";
        EXPECT_TRUE(hub.server.waitForLog(pulledAgain, 90000)) << hub.logs();
    }
    EXPECT_EQ(count(hub.server.log(), "now fails otherwise"), 0u) << hub.logs();
    EXPECT_EQ(count(hub.server.log(), "ended the job without a reason"), 0u) << hub.logs();
    EXPECT_NE(readWholeFile(hub.server.file("logs/zelkrelay.log")).find("stopping: SIGTERM received, the program ends"),
              std::string::npos)
        << hub.logs();
}

// A camera pulled with "rtsp" that answers its set-up, sends one interleaved packet that is no RTP and
// closes: the pull ends without media, and wherever zelkhub's line sends the operator, the transfer
// program's log has the line that names the channel's URL, why its input ended and what the camera sent.
TEST(ZelkhubRelayMedia, ACameraThatSendsOneMalformedPacketAndClosesIsDescribedInTheTransferProgramsLog) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::RtspTestServer camera;
    const std::unique_ptr<SpawnedProgram> publisher = publishTo(camera, media);
    ASSERT_TRUE(camera.hasPublisher()) << readWholeFile(media.file("camera.err"));
    // '$', channel 0, length 4, then four bytes where an RTP header has twelve.
    camera.breakOffNextPlayer(0, std::string("$\x00\x00\x04\xff\xff\xff\xff", 8));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/live";
    ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel("c6", url, false)), "ok");
    ASSERT_TRUE(hub.server.waitForLog("pull of live/c6 from " + url + " fails: ", 60000)) << hub.logs();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string relayLog = readWholeFile(hub.server.file("logs/zelkrelay.log"));
            const size_t ended = relayLog.find("[WARN] pull of " + url + " ended without media: ");
            if (ended == std::string::npos) return false;
            const std::string line = relayLog.substr(ended, relayLog.find('\n', ended) - ended);
            return line.find("; it answered its set-up and sent ") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << hub.logs();
}

// Broken cameras pulled for 100 s: two that answer their set-up, send one interleaved packet that is no RTP
// and close, each time they are asked (through the pull client, rtsplt, and through FFmpeg, rtsp), whose
// attempts follow each other about every second, and one that answers and then sends nothing (rtspl),
// whose attempts end after 10 s. The lines of both programs that name a camera are a few each (its first
// attempts', then one a minute with the count), and none blames the transfer program.
TEST(ZelkhubRelayMedia, BrokenCamerasPulledFor100SecondsLeaveAFewLinesEach) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::RtspTestServer breaking;
    testsupport::RtspTestServer quiet;
    std::vector<std::unique_ptr<SpawnedProgram>> publishers;
    for (testsupport::RtspTestServer* camera : {&breaking, &quiet}) {
        const std::string logs = media.file("camera" + std::to_string(camera->port()));
        publishers.push_back(std::make_unique<SpawnedProgram>(testsupport::rtspPublisherCommand(camera->port(), 300),
                                                              logs + ".out", logs + ".err"));
        ASSERT_TRUE(eventually([&] { return camera->hasPublisher(); }, std::chrono::seconds(60)))
            << readWholeFile(logs + ".err");
    }
    // '$', channel 0, length 4, then four bytes where an RTP header has twelve.
    breaking.breakOffEveryPlayer(0, std::string("$\x00\x00\x04\xff\xff\xff\xff", 8));
    quiet.quietenPlayers();
    struct Pull {
        std::string channel;
        std::string address;  // the URL after its scheme
        std::string url;
        size_t attempts;  // at least, in 100 s
    };
    const auto pull = [](const std::string& channel, const char* scheme, const testsupport::RtspTestServer& camera,
                         size_t attempts) {
        const std::string address = "127.0.0.1:" + std::to_string(camera.port()) + "/" + channel;
        return Pull{channel, address, std::string(scheme) + "://" + address, attempts};
    };
    const std::vector<Pull> pulls = {pull("cam1", "rtsplt", breaking, 30), pull("cam2", "rtsp", breaking, 30),
                                     pull("cam3", "rtspl", quiet, 5)};
    for (const Pull& each : pulls) {
        ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel(each.channel, each.url, false)), "ok");
    }
    // Each attempt's start is a DEBUG line of zelkhub's once the pull fails.
    const auto attempts = [&](const Pull& each) { return logLinesWith(hub.server.log(), "pulling live/" + each.channel + " from"); };
    const auto askedFor = [&](const Pull& each) -> std::chrono::milliseconds {
        const std::vector<LogLine> started = attempts(each);
        if (started.size() < 2) return {};
        return std::chrono::duration_cast<std::chrono::milliseconds>(started.back().written - started.front().written);
    };
    for (const Pull& each : pulls) {
        EXPECT_TRUE(eventually([&] { return askedFor(each) >= std::chrono::seconds(100); }, std::chrono::seconds(300)))
            << each.channel << "\n" << hub.logs();
    }
    const std::string serverLog = hub.server.log();
    const std::string relayLog = readWholeFile(hub.server.file("logs/zelkrelay.log"));
    for (const Pull& each : pulls) {
        SCOPED_TRACE(each.url);
        EXPECT_GE(attempts(each).size(), each.attempts) << "asked again and again";
        std::vector<std::string> naming;
        for (const std::string& line : linesOf(serverLog + relayLog)) {
            const bool names = line.find("live/" + each.channel) != std::string::npos ||
                               line.find(each.address) != std::string::npos;
            if (names && line.find("[DEBUG]") == std::string::npos) naming.push_back(line);
        }
        const std::string all = testing::PrintToString(naming);
        EXPECT_LE(naming.size(), 12u) << all;
        EXPECT_TRUE(std::none_of(naming.begin(), naming.end(), [](const std::string& line) {
            return line.find("transfer program") != std::string::npos;
        })) << all;
    }
}

// A camera that answers its set-up and then sends nothing (a source that stays connected): each attempt
// ends once nothing has come for 10 s, zelkhub's line names the camera's silence without blaming the
// transfer program (which ends the job about then too, and then says why), and the transfer program's log
// says what it saw of the camera, under the camera's URL as configured.
TEST(ZelkhubRelayMedia, ACameraThatGoesQuietIsNamedAsSuchInBothLogs) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::RtspTestServer camera;
    const std::unique_ptr<SpawnedProgram> publisher = publishTo(camera, media);
    ASSERT_TRUE(camera.hasPublisher()) << readWholeFile(media.file("camera.err"));
    camera.quietenPlayers();
    const std::string url = "rtspl://127.0.0.1:" + std::to_string(camera.port()) + "/live";
    ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel("quiet", url, false)), "ok");
    // The outage's first line says why in zelkhub's words, when its read time-out ended the job, or in
    // the transfer program's, when its reaper came first.
    const std::string failed = "[ERROR] pull of live/quiet from " + url + " fails: ";
    std::vector<LogLine> silent;
    EXPECT_TRUE(eventually([&] { return !(silent = logLinesWith(hub.server.log(), failed)).empty(); },
                           std::chrono::seconds(90)))
        << hub.logs();
    ASSERT_FALSE(silent.empty());
    const std::string& line = silent.front().text;
    EXPECT_TRUE(line.find(failed + "read timestamp error (its source sent no media within 10 s)") != std::string::npos ||
                line.find(failed + "its source answered its set-up and sent nothing") != std::string::npos)
        << line;
    EXPECT_TRUE(eventually(
        [&] {
            const std::string relayLog = readWholeFile(hub.server.file("logs/zelkrelay.log"));
            const size_t stopped = relayLog.find("[WARN] pull of " + url + " stopped: its source sent nothing for ");
            return stopped != std::string::npos &&
                   relayLog.find(": it answered its set-up and sent no media", stopped) != std::string::npos;
        },
        std::chrono::seconds(90)))
        << hub.logs();
}

// The HTTP status of a GET, or with `head` of a HEAD, of `url`; 0 when curl failed.
int httpStatus(const std::string& url, bool head) {
    std::vector<std::string> command = {"curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}"};
    if (head) command.push_back("-I");
    command.push_back(url);
    std::string status;
    return testsupport::runProgram(command, status) == 0 ? std::atoi(status.c_str()) : 0;
}

// A web page that probes its cameras: each HTTP-FLV or HTTP-TS request (a HEAD too) of a lazily pulled
// channel starts its pull and is refused, since the channel has no media yet. Nobody joins: each pull
// ends once the wait for the first media has passed, and with it its transfer job, which leaves the
// camera; the channel pulled at once goes on.
TEST(ZelkhubRelayMedia, ALazyPullStartedByARefusedHttpRequestEndsWhenNoPlayerJoins) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    testsupport::RtspTestServer camera;
    const std::unique_ptr<SpawnedProgram> publisher = publishTo(camera, media);
    ASSERT_TRUE(camera.hasPublisher()) << readWholeFile(media.file("camera.err"));
    const std::string url = "rtspl://127.0.0.1:" + std::to_string(camera.port()) + "/live";
    ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel("steady", url, false)), "ok");
    ASSERT_TRUE(eventually([&] { return camera.playerCount() == 1; }, std::chrono::seconds(60))) << hub.logs();
    struct Probe {
        const char* channel;
        const char* path;
        bool head;
    };
    const std::vector<Probe> probes = {{"flvget", "/flv/live/flvget", false},
                                       {"flvhead", "/flv/live/flvhead", true},
                                       {"tsget", "/ts/live/tsget", false},
                                       {"tshead", "/ts/live/tshead", true}};
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.path);
        ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel(probe.channel, url, true)), "ok");
        EXPECT_EQ(httpStatus(hub.server.httpUrl(probe.path), probe.head), 404) << hub.logs();
    }
    ASSERT_TRUE(eventually([&] { return camera.playerCount() > 1; }, std::chrono::seconds(60))) << "pulled";
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.path);
        EXPECT_TRUE(hub.server.waitForLog(std::string("pulled stream live/") + probe.channel +
                                              " has had no player for 12000 ms: it closes (autoClosePull)",
                                          60000))
            << hub.logs();
    }
    // Each ended pull's job has left the camera; the steady channel's stays.
    EXPECT_TRUE(eventually([&] { return camera.playerCount() == 1; }, std::chrono::seconds(60))) << hub.logs();
    EXPECT_EQ(hub.server.log().find("pulled stream live/steady closed"), std::string::npos) << hub.logs();
}

// The head of the RTSP server's answer to a DESCRIBE of `url` ("" when none came).
std::string describeReply(int rtspPort, const std::string& url) {
    const int fd = testsupport::connectLoopback(rtspPort, 60000);
    if (fd < 0) return "";
    std::string reply;
    if (testsupport::sendEvery(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n")) {
        char buffer[4096];
        while (reply.find("\r\n\r\n") == std::string::npos) {
            const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
            if (received <= 0) break;
            reply.append(buffer, static_cast<size_t>(received));
        }
    }
    ::close(fd);
    return reply;
}

// A player of a pulled channel whose camera cannot be opened (a refused port, a host name that does not
// resolve) is answered not found within a few seconds of its request, over RTMP
// (NetStream.Play.StreamNotFound) and RTSP (DESCRIBE answered 404), and zelkhub's log says why, also in
// the line of an HTTP-FLV request refused meanwhile. The
// camera is pulled by the transfer program's RTSP pull client (rtspl, rtsplt, rtsplu) or opened through
// FFmpeg (rtsp, rtmp); the channel is lazy (each player's request starts a pull of its own) or pulled
// from the start (the players come while it fails again and again).
TEST(ZelkhubRelayMedia, APlayerOfAChannelWhoseCameraCannotBeOpenedIsAnsweredAtOnceAndTheLogSaysWhy) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    struct Camera {
        const char* kind;
        std::string address;  // after the scheme
        std::string shown;    // as the log shows it
        const char* reason;
    };
    const std::string refused = "127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/live/nothing";
    // A reserved name (RFC 6761) never resolves; its password never reaches the log.
    const std::vector<Camera> cameras = {{"refused", refused, refused, "connection refused"},
                                         {"unknown", "viewer:secret@camera.invalid/live/nothing",
                                          "camera.invalid/live/nothing", "host name not found"}};
    struct Channel {
        std::string name;
        std::string shownUrl;
        const char* reason;
        bool lazy;
    };
    std::vector<Channel> channels;
    for (const char* scheme : {"rtspl", "rtsplt", "rtsplu", "rtsp", "rtmp"}) {
        for (const Camera& camera : cameras) {
            for (bool lazy : {true, false}) {
                const std::string name = std::string(scheme) + "-" + camera.kind + (lazy ? "-lazy" : "-steady");
                const std::string url = std::string(scheme) + "://" + camera.address;
                ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel(name, url, lazy)), "ok") << name;
                channels.push_back({name, std::string(scheme) + "://" + camera.shown, camera.reason, lazy});
            }
        }
    }

    for (const Channel& channel : channels) {
        SCOPED_TRACE(channel.name);
        const std::string failed = "pull of live/" + channel.name + " from " + channel.shownUrl + " fails: " + channel.reason;
        // A channel pulled from the start has failed before its players come.
        if (!channel.lazy) {
            ASSERT_TRUE(hub.server.waitForLog(failed, 60000)) << hub.logs();
        }

        testsupport::rtmpload::Url url;
        ASSERT_TRUE(testsupport::rtmpload::parseUrl(hub.server.url("live/" + channel.name), url));
        auto asked = std::chrono::steady_clock::now();
        {
            testsupport::RtmpLoadClients player(url, 0, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
            player.addPlayer(url.name, 1);
            ASSERT_TRUE(eventually([&] { return player.failed() > 0; }, std::chrono::seconds(60))) << hub.logs();
            EXPECT_LE(msSince(asked), 3000) << "RTMP";
            EXPECT_NE(player.firstFailure().find("refused: NetStream.Play.StreamNotFound"), std::string::npos)
                << player.firstFailure();
            // A play answered as played while it waited for media (the channel's stream was there) has its
            // line corrected, and the player, still connected, no longer counts as one of its viewers.
            const auto said = [&](const std::string& text) { return count(hub.server.log(), text); };
            EXPECT_TRUE(eventually(
                [&] {
                    return said("client 127.0.0.1 plays live/" + channel.name + "\n") ==
                           said("client 127.0.0.1: its play of live/" + channel.name + ", answered as played, is refused: ");
                },
                std::chrono::seconds(60)))
                << hub.logs();
            EXPECT_TRUE(eventually([&] { return viewersOf(hub.server, "live/" + channel.name) == 0; },
                                   std::chrono::seconds(60)))
                << ask(hub.server, "GetConnectionInfos");
        }

        asked = std::chrono::steady_clock::now();
        const std::string reply = describeReply(hub.server.rtspPort(), hub.server.rtspUrl("live/" + channel.name));
        EXPECT_LE(msSince(asked), 3000) << "RTSP";
        EXPECT_EQ(reply.compare(0, 13, "RTSP/1.0 404 "), 0) << reply;

        EXPECT_TRUE(hub.server.waitForLog(failed, 60000)) << hub.logs();
        // The outage has begun: an HTTP-FLV request's refusal says why.
        EXPECT_EQ(httpStatus(hub.server.httpUrl("/flv/live/" + channel.name), false), 404);
        EXPECT_TRUE(hub.server.waitForLog("HTTP-FLV play of live/" + channel.name +
                                              " refused: its pull fails: " + channel.reason,
                                          60000))
            << hub.logs();
    }
    EXPECT_EQ(hub.server.log().find("secret"), std::string::npos);
}

// Three lazily pulled channels whose cameras refuse every connection, each asked again and again by an
// RTMP player and an RTSP player, every request an attempt of a new pull: zelkhub's log has one ERROR
// per camera, which says what happens to the players, and no line of the pull's own for each attempt.
TEST(ZelkhubRelayMedia, DeadLazyCamerasAskedByPlayersAgainAndAgainAreOneErrorEach) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    const std::vector<std::string> cameras = {"deadcam1", "deadcam2", "deadcam3"};
    for (const std::string& name : cameras) {
        ASSERT_EQ(ask(hub.server, "AddLive", pulledChannel(name, refusingCamera(), true)), "ok");
    }
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        for (const std::string& name : cameras) {
            SCOPED_TRACE(name + " round " + std::to_string(round));
            testsupport::rtmpload::Url url;
            ASSERT_TRUE(testsupport::rtmpload::parseUrl(hub.server.url("live/" + name), url));
            {
                testsupport::RtmpLoadClients player(url, 0, [](int, int64_t, const testsupport::rtmpload::FrameStamp*) {});
                player.addPlayer(url.name, 1);
                ASSERT_TRUE(eventually([&] { return player.failed() > 0; }, std::chrono::seconds(60))) << hub.logs();
            }
            const std::string reply = describeReply(hub.server.rtspPort(), hub.server.rtspUrl("live/" + name));
            EXPECT_EQ(reply.compare(0, 13, "RTSP/1.0 404 "), 0) << reply;
        }
    }
    const std::string log = hub.server.log();
    for (const std::string& name : cameras) {
        SCOPED_TRACE(name);
        std::vector<std::string> shown;
        for (const std::string& line : linesOf(log)) {
            if (line.find("live/" + name) != std::string::npos && line.find("DEBUG") == std::string::npos) {
                shown.push_back(line);
            }
        }
        const std::string all = testing::PrintToString(shown);
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                [](const std::string& line) { return line.find("ERROR") != std::string::npos; }),
                  1)
            << all;
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                [](const std::string& line) {
                                    return line.find("fails: connection refused; players are answered not found "
                                                     "until a pull brings media") != std::string::npos;
                                }),
                  1)
            << all;
        // Beside the channel's creation and each RTMP player's own lines (its play, and that play refused
        // after all): the first attempt's start.
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                [](const std::string& line) {
                                    return line.find("[INFO] client 127.0.0.1") == std::string::npos &&
                                           line.find("[INFO] live channel ") == std::string::npos;
                                }),
                  2)
            << all;
    }
}

// A clip whose pictures begin two seconds after its sound, as a camera's whose first key frame comes
// late; false when ffmpeg could not make it.
bool makeLatePicturesClip(const std::string& file) {
    std::string output;
    return testsupport::runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=30", "-itsoffset", "2", "-f", "lavfi", "-i",
                                    "testsrc=size=160x120:rate=25:duration=28", "-map", "0:a", "-map", "1:v", "-c:v",
                                    "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a",
                                    "aac", "-y", file},
                                   output) == 0;
}

// The first RTSP player of a lazily pulled channel: its DESCRIBE waits until the pull has shown every
// track of its source (the transfer program sends each track's codec header before the first frame of
// any), so the session description lists both, and the player decodes pictures. Sources: a file whose
// sound comes two seconds before its pictures (described with sound only before), the server's own RTSP
// output (pictures and sound in arrival order) and its RTMP output of the same channel.
TEST(ZelkhubRelayMedia, TheFirstRtspPlayerOfALazilyPulledChannelGetsVideoAndAudio) {
    ServerWithRelay hub(RtmpTestServer::Options{});
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TempFolder media;
    ASSERT_TRUE(makeLatePicturesClip(media.file("late-pictures.flv")));
    testsupport::TestMedia source;
    source.seconds = 120;
    std::unique_ptr<SpawnedProgram> publisher = publish(hub.server, "live/stream", source);
    ASSERT_TRUE(playsASecond(hub.server, "live/stream", media.file("source.flv"))) << hub.logs();
    struct Source {
        const char* channel;
        std::string url;
    };
    for (const Source& pull : {Source{"cam1", media.file("late-pictures.flv")},
                               Source{"cam2", hub.server.rtspUrl("live/stream")},
                               Source{"cam3", hub.server.url("live/stream")}}) {
        SCOPED_TRACE(pull.url);
        const std::string channel = std::string(R"({"appName":"live","name":")") + pull.channel +
                                    R"(","push":false,"format":"flv","lazyPull":true,"autoClosePull":true,)"
                                    R"("pullStream":{"url":")" + pull.url + R"("}})";
        ASSERT_EQ(ask(hub.server, "AddLive", channel), "ok");
        std::string probed;
        EXPECT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                                           "-show_frames", "-read_intervals", "%+3", "-of", "compact",
                                           hub.server.rtspUrl(std::string("live/") + pull.channel)},
                                          probed),
                  0)
            << hub.logs();
        EXPECT_NE(probed.find("codec_type=video"), std::string::npos) << probed << hub.logs();
        EXPECT_NE(probed.find("codec_type=audio"), std::string::npos) << probed;
        EXPECT_NE(probed.find("frame|media_type=video"), std::string::npos) << "a picture decodes\n" << probed;
    }
}

// A source whose H.264 parameter sets come in its key frames, the first a second after its sequence
// headers and first sound, pulled over RTSP from the server's own output by channels configured before
// it was published (they ask again every second until it is there): the attempt that first describes it,
// between its headers and its first key frame, waits for that key frame, so each channel carries the
// pictures, through FFmpeg's RTSP (rtsp://) as through the pull client (rtsplt://), rather than the
// sound alone for as long as it is pulled.
TEST(ZelkhubRelayMedia, AChannelPulledOverRtspBeforeItsSourcesFirstKeyFrameCarriesThePictures) {
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="3" appname="live" livename="late" />)";
    ServerWithRelay hub(options);
    ASSERT_TRUE(hub.ready()) << hub.logs();
    const std::string source = hub.server.rtspUrl("live/late");
    const struct {
        const char* channel;
        std::string url;
    } pulls[] = {{"byffmpeg", source}, {"byclient", "rtsplt" + source.substr(std::string("rtsp").size())}};
    for (const auto& pull : pulls) {
        const std::string channel = std::string(R"({"appName":"live","name":")") + pull.channel +
                                    R"(","push":false,"format":"flv","pullStream":{"url":")" + pull.url + R"("}})";
        ASSERT_EQ(ask(hub.server, "AddLive", channel), "ok");
    }
    testsupport::TestMedia late;
    late.seconds = 60;
    late.size = "160x120";
    late.picturesAfterMs = 1000;
    SpawnedProgram publisher(testsupport::inBandPublishCommand(late, hub.server.url("live/late")),
                             hub.server.file("publish.out"), hub.server.file("publish.err"));

    testsupport::TempFolder media;
    for (const auto& pull : pulls) {
        SCOPED_TRACE(pull.url);
        const std::string file = media.file(std::string(pull.channel) + ".flv");
        ASSERT_TRUE(eventually([&] { return record(hub.server.url(std::string("live/") + pull.channel), 3, file); },
                               std::chrono::seconds(60)))
            << hub.logs();
        const testsupport::ProbedFile pulled = testsupport::probeFile(file);
        EXPECT_FALSE(pulled.packetsOf("video").empty()) << hub.logs();
        EXPECT_FALSE(pulled.packetsOf("audio").empty());
    }
    EXPECT_EQ(hub.server.log().find("is answered without its video"), std::string::npos) << hub.logs();
}

TEST(ZelkhubRelayMedia, ATranscodedOutputStreamPlaysAtItsOwnSize) {
    RtmpTestServer::Options options;
    options.extraChannels = "<live id=\"3\" appname=\"live\" livename=\"ch\" outputMode=\"1\">"
                            "<output name=\"small\" vTransfer=\"true\" width=\"160\" height=\"96\" /></live>";
    ServerWithRelay hub(options);
    ASSERT_TRUE(hub.ready()) << hub.logs();
    testsupport::TestMedia source;
    source.seconds = 60;
    std::unique_ptr<SpawnedProgram> publisher = publish(hub.server, "live/ch", source);

    // The output stream starts with the channel's first pass, a few seconds after the publish.
    Json::Value streams;
    ASSERT_TRUE(eventually(
        [&] {
            std::string probed;
            if (testsupport::runProgram({"ffprobe", "-v", "error", "-rw_timeout", "15000000", "-show_entries",
                                         "stream=codec_name,width,height", "-of", "json",
                                         hub.server.url("live/ch/small")},
                                        probed) != 0 ||
                !parseJsonText(probed, streams)) {
                return false;
            }
            return streams["streams"].size() == 2;
        },
        std::chrono::seconds(40)))
        << hub.logs();
    for (const Json::Value& stream : streams["streams"]) {
        if (stream["codec_name"].asString() == "h264") {
            EXPECT_EQ(stream["width"].asInt(), 160);
            EXPECT_EQ(stream["height"].asInt(), 96);
        } else {
            EXPECT_EQ(stream["codec_name"].asString(), "aac");
        }
    }
    EXPECT_TRUE(hub.server.running());
}

}  // namespace
