// The built zelkhub stopped as systemd, Docker or Ctrl-C stop it: with recordings running and players
// on every protocol, SIGTERM ends it with status 0 after it has closed the recordings as a stop does
// and told the players that their streams have ended.
#include "common/ServerUtil.h"
#include "recording/MP4SegmentFiles.h"
#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RecordedFiles.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "zelkhub/ServerStop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;

// Two channels recorded while they are published, one to FLV and one to MP4.
const char kRecordedChannels[] =
    R"(<live id="3" appname="live" livename="flvrec" recordType="2" format="flv" flvKeyframe="0" />)"
    R"(<live id="4" appname="live" livename="mp4rec" recordType="2" format="mp4" />)";

// A live publisher without an end: a known length in its metadata would make rtmpdump call the stream
// incomplete when it ends before.
std::unique_ptr<SpawnedProgram> publish(RtmpTestServer& server, const std::string& channel) {
    return std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                 "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25",
                                 "-c:a", "aac", "-b:a", "64k", "-progress", server.file(channel + ".progress"), "-f", "flv",
                                 server.url("live/" + channel)},
        server.file(channel + ".out"), server.file(channel + ".err"));
}

// The attributes of the channel's record in the index, and its file as "file"; empty when it has none.
std::map<std::string, std::string> recordOf(RtmpTestServer& server, const std::string& channel) {
    for (std::map<std::string, std::string>& record : testsupport::indexRecords(server.file("recordIndex"))) {
        if (record["livename"] == channel) return record;
    }
    return {};
}

int64_t sizeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// A player: its program, and the file its first media shows in.
struct Player {
    std::string name;
    std::unique_ptr<SpawnedProgram> program;
    std::string received;
};

Player play(RtmpTestServer& server, const std::string& name, std::vector<std::string> arguments,
            const std::string& received) {
    Player player{name, nullptr, received};
    player.program = std::make_unique<SpawnedProgram>(arguments, server.file(name + ".out"), server.file(name + ".err"));
    return player;
}

// ffmpeg playing the URL into an FLV file, over RTSP with the transport given.
Player ffmpegPlayer(RtmpTestServer& server, const std::string& name, const std::string& url,
                    const std::string& rtspTransport = "") {
    std::vector<std::string> arguments = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (!rtspTransport.empty()) arguments.insert(arguments.end(), {"-rtsp_transport", rtspTransport});
    const std::string file = server.file(name + ".flv");
    arguments.insert(arguments.end(), {"-i", url, "-c", "copy", "-f", "flv", "-y", file});
    return play(server, name, arguments, file);
}

// ffprobe listing the packets of the URL.
Player ffprobePlayer(RtmpTestServer& server, const std::string& name, const std::string& url,
                     const std::string& rtspTransport = "") {
    std::vector<std::string> arguments = {"ffprobe", "-v", "error"};
    if (!rtspTransport.empty()) arguments.insert(arguments.end(), {"-rtsp_transport", rtspTransport});
    arguments.insert(arguments.end(), {"-show_packets", "-of", "compact", url});
    return play(server, name, arguments, server.file(name + ".out"));
}

// The log lines of the stop, in order.
void expectStopLines(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

}  // namespace

TEST(ServerStopEndToEnd, SigtermClosesRecordingsEndsEveryPlayerCleanlyAndExitsWithZero) {
    RtmpTestServer::Options options;
    options.extraChannels = kRecordedChannels;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    auto flvPublisher = publish(server, "flvrec");
    auto mp4Publisher = publish(server, "mp4rec");
    // Recording, and with media a while already: a player that comes before the first media is refused.
    ASSERT_TRUE(eventually([&] {
        return recordOf(server, "flvrec")["status"] == "0" && recordOf(server, "mp4rec")["status"] == "0" &&
               testsupport::publishedSeconds(server.file("flvrec.progress")) >= 2 &&
               testsupport::publishedSeconds(server.file("mp4rec.progress")) >= 2;
    }, std::chrono::seconds(30))) << server.log();

    const std::string flvUrl = server.url("live/flvrec");
    const std::string mp4Url = server.url("live/mp4rec");
    const std::string rtspFlv = server.rtspUrl("live/flvrec");
    const std::string rtspMp4 = server.rtspUrl("live/mp4rec");
    std::vector<Player> players;
    players.push_back(ffmpegPlayer(server, "rtmp-ffmpeg", flvUrl));
    players.push_back(ffmpegPlayer(server, "rtmp-ffmpeg-mp4rec", mp4Url));
    players.push_back(ffprobePlayer(server, "rtmp-ffprobe", mp4Url));
    players.push_back(play(server, "rtmp-rtmpdump", {"rtmpdump", "-q", "-v", "-r", flvUrl, "-o", server.file("rtmpdump.flv")},
                           server.file("rtmpdump.flv")));
    // The HTTP-FLV body has no length and ends with the connection: curl takes that as its end.
    for (const char* channel : {"flvrec", "mp4rec"}) {
        const std::string name = std::string("http-flv-curl-") + channel;
        players.push_back(play(server, name,
                               {"curl", "-sS", "-o", server.file(name + ".flv"), server.httpUrl("/flv/live/" + std::string(channel))},
                               server.file(name + ".flv")));
    }
    players.push_back(ffmpegPlayer(server, "rtsp-tcp-ffmpeg", rtspFlv, "tcp"));
    players.push_back(ffmpegPlayer(server, "rtsp-udp-ffmpeg", rtspMp4, "udp"));
    players.push_back(ffprobePlayer(server, "rtsp-tcp-ffprobe", rtspMp4, "tcp"));
    for (const Player& player : players) {
        ASSERT_TRUE(eventually([&] { return sizeOf(player.received) > 0; }, std::chrono::seconds(30)))
            << player.name << ": " << readWholeFile(server.file(player.name + ".err"));
    }
    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(server.file("mp4rec.progress")) >= 4; },
                           std::chrono::seconds(30)));

    const std::string before = ServerUtil::localDateNow();
    std::map<std::string, double> published;
    for (const char* channel : {"flvrec", "mp4rec"}) {
        published[channel] = testsupport::publishedSeconds(server.file(std::string(channel) + ".progress"));
    }
    const auto signalled = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    // The server's own limit is 8 s; the wait allows for a machine running twice as many busy
    // processes as it has cores, under the sanitizers.
    EXPECT_EQ(server.wait(30000), 0) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(25));
    const std::string after = ServerUtil::localDateNow();
    expectStopLines(server.log(), {"stopping: SIGTERM received", "stopping: closed 5 listening ports",
                                   "stopping: closed 2 streams and stopped 2 recordings",
                                   "stopping: closed ", "stopping: every recording is closed",
                                   "stopping: done, the server exits"});

    // Each player heard the end of its stream: it ends by itself, without a complaint.
    for (Player& player : players) {
        EXPECT_EQ(player.program->wait(kClientTimeoutMs), 0) << player.name << ": " << readWholeFile(server.file(player.name + ".err"));
        EXPECT_EQ(readWholeFile(server.file(player.name + ".err")), "") << player.name;
    }

    // Both records are closed as a stop closes them, with the time of the stop.
    for (const char* channel : {"flvrec", "mp4rec"}) {
        SCOPED_TRACE(channel);
        std::map<std::string, std::string> record = recordOf(server, channel);
        EXPECT_EQ(record["status"], "1");
        EXPECT_EQ(record["order"], "id appname livename createDate status append endDate");
        EXPECT_GE(record["endDate"], before);
        EXPECT_LE(record["endDate"], after);
        const std::string& file = record["file"];
        const testsupport::ProbedFile probed = testsupport::probeFile(file);
        EXPECT_FALSE(probed.packetsOf("video").empty());
        EXPECT_FALSE(probed.packetsOf("audio").empty());
        // Recorded from the first key frame the server had, up to the stop.
        EXPECT_GT(probed.duration, published[channel] - 3) << file;
        EXPECT_LT(probed.duration, published[channel] + 3) << file;
    }
    // The MP4 recording is merged whole: movie box first, its segments gone, every frame decoded.
    const std::string mp4 = recordOf(server, "mp4rec")["file"];
    ASSERT_GT(sizeOf(mp4), 0) << mp4;
    EXPECT_EQ(testsupport::boxOrder(mp4), "ftyp moov mdat");
    EXPECT_TRUE(listSegments(mp4).empty());
    SpawnedProgram decode({"ffmpeg", "-v", "error", "-xerror", "-i", mp4, "-f", "null", "-"}, server.file("decode.out"),
                          server.file("decode.err"));
    EXPECT_EQ(decode.wait(kClientTimeoutMs), 0);
    EXPECT_EQ(readWholeFile(server.file("decode.err")), "");
}

// A second signal while the stop waits (here for a client that reads nothing of a large file) ends the
// server at once, by that signal, as Ctrl-C pressed twice does.
TEST(ServerStopEndToEnd, ASecondSignalDuringTheStopEndsTheServerAtOnce) {
    RtmpTestServer::Options options;
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ::mkdir(server.file("web").c_str(), 0755);
    testsupport::writeWholeFile(server.file("web/large.bin"), std::string(32 << 20, 'x'));

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.httpPort()));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = "GET /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([&] {
        int waiting = 0;
        return ::ioctl(client, FIONREAD, &waiting) == 0 && waiting > 0;
    }, std::chrono::seconds(20)));

    server.signal(SIGTERM);
    // The last step before the wait for the connections, which this one holds up for seconds.
    ASSERT_TRUE(server.waitForLog("stopping: closed 0 streams", 20000)) << server.log();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(20000), 128 + SIGTERM) << server.log();
    EXPECT_EQ(server.log().find("stopping: done"), std::string::npos) << server.log();
    ::close(client);
}

// A file being sent whose disk does not answer its reads holds neither the closing of the ports nor the
// connections' step: the stop ends, with its last line and status 0, within its limit counted from the
// signal.
TEST(ServerStopEndToEnd, AFileSendWaitingForItsDiskDoesNotHoldTheStop) {
    constexpr int kHoldMs = 60000;  // far longer than the stop may last
    RtmpTestServer::Options options;
    options.environment = {"ZELK_TEST_HELD_RANGE_READ=held.bin", "ZELK_TEST_HELD_RANGE_READ_MS=" + std::to_string(kHoldMs)};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    ::mkdir(server.file("web").c_str(), 0755);
    // Larger than what the open-file cache keeps in memory: it leaves as a file range.
    testsupport::writeWholeFile(server.file("web/held.bin"), std::string(8 << 20, 'x'));
    SpawnedProgram fetch({"curl", "-sS", "-o", server.file("held.out"), server.httpUrl("/held.bin")},
                         server.file("curl.out"), server.file("curl.err"));
    ASSERT_TRUE(server.waitForLog("held.bin is held for", 30000)) << server.log();

    const auto signalled = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    const int status = server.wait(kHoldMs);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(status, 0) << server.log();
    // The limit itself, with a margin for a loaded machine above it only.
    EXPECT_LT(tookMs, (ServerStop::kStopLimit + std::chrono::seconds(3)).count()) << server.log();
    expectStopLines(server.log(), {"stopping: SIGTERM received", "stopping: closed 5 listening ports",
                                   "stopping: closed 0 streams", "stopping: closed ",
                                   "stopping: done, the server exits"});
}
