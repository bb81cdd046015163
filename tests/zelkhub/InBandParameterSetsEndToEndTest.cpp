// A stream whose H.264 parameter sets come in its key frames, not in its sequence header: ffmpeg's tee
// output gives its FLV muxer no global header, so the sequence header it sends holds no record and each
// key frame carries its SPS and PPS behind start codes, as cameras copied with -c copy and many encoders
// do. The built zelkhub serves it over HTTP-TS, HLS and RTSP, and records it to MP4, with pictures and
// sound, each checked with ffprobe; and RTSP describes its pictures from its publish on.
#include "tests/support/Eventually.h"
#include "tests/support/HlsPlaylistSegments.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/ReceiveBefore.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TsStreamCheck.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;
constexpr double kPublishAtLeastSeconds = 6;

// The publisher of the fault's report, until it is stopped (at most a minute).
std::vector<std::string> teePublishCommand(const std::string& url, const std::string& progressFile) {
    testsupport::TestMedia media;
    media.seconds = 60;
    media.size = "640x360";
    media.keyFrameSeconds = 2;
    return testsupport::inBandPublishCommand(media, url, progressFile);
}

// ffprobe of an RTSP URL over TCP: its codec_name lines, and its debug output, which holds the SDP.
struct RtspProbe {
    std::string codecs;
    std::string debug;
};

RtspProbe probeRtsp(RtmpTestServer& server, const std::string& url) {
    SpawnedProgram probe({"ffprobe", "-v", "debug", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", url},
                         server.file("rtsp.out"), server.file("rtsp.err"));
    EXPECT_EQ(probe.wait(kClientTimeoutMs), 0);
    return {readWholeFile(server.file("rtsp.out")), readWholeFile(server.file("rtsp.err"))};
}

// The one MP4 file under the folder, or "".
std::string mp4Under(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.path().extension() == ".mp4") return entry.path().string();
    }
    return "";
}

std::string decodeErrors(RtmpTestServer& server, const std::string& path) {
    SpawnedProgram decode({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, server.file("decode.out"),
                          server.file("decode.err"));
    EXPECT_EQ(decode.wait(kClientTimeoutMs), 0);
    return readWholeFile(server.file("decode.err"));
}

// A player's RTSP connection that asks to DESCRIBE one URL, again and again.
class RepeatedDescribe {
public:
    RepeatedDescribe(int port, std::string url)
        : fd_(testsupport::connectLoopback(port, testsupport::kReplyWaitMs)), url_(std::move(url)) {}
    ~RepeatedDescribe() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    // The next DESCRIBE's reply, head and body; "" when none came whole within the reply wait.
    std::string ask() {
        if (!testsupport::sendEvery(fd_, "DESCRIBE " + url_ + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                                             "\r\nAccept: application/sdp\r\n\r\n")) {
            return "";
        }
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kReplyWaitLimit;
        for (;;) {
            const size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t field = buffer_.find("Content-Length: ");
                const size_t length = field < end ? std::strtoul(buffer_.c_str() + field + 16, nullptr, 10) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    std::string reply = buffer_.substr(0, end + 4 + length);
                    buffer_.erase(0, reply.size());
                    return reply;
                }
            }
            if (testsupport::receiveBefore(fd_, buffer_, deadline) <= 0) return "";
        }
    }

private:
    const int fd_;
    const std::string url_;
    int cseq_ = 0;
    std::string buffer_;
};

bool answered(const std::string& reply, const std::string& status) {
    return reply.compare(0, 9 + status.size(), "RTSP/1.0 " + status) == 0;
}

// The server with the channel live/late.
RtmpTestServer::Options withLateChannel() {
    RtmpTestServer::Options options;
    options.extraChannels = R"(<live id="3" appname="live" livename="late" />)";
    return options;
}

// An encoder that publishes live/late with its parameter sets in its key frames: its sequence headers and
// sound come first, its first picture, a key frame, `picturesAfterMs` later.
std::vector<std::string> latePicturesPublishCommand(const RtmpTestServer& server, int picturesAfterMs) {
    testsupport::TestMedia media;
    media.seconds = 60;
    media.size = "160x120";
    media.picturesAfterMs = picturesAfterMs;
    return testsupport::inBandPublishCommand(media, server.url("live/late"));
}

}  // namespace

TEST(InBandParameterSetsEndToEnd, LiveOutputsAndTheMp4RecordingHavePicturesAndSound) {
    RtmpTestServer::Options options;
    options.extraStartup = "<hls duration=\"1\" slicenum=\"3\" />";
    options.extraChannels =
        R"(<live id="3" appname="live" livename="l2" recordType="2" format="mp4" enableHLS="true" />)";
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const std::string progress = server.file("publish.progress");
    SpawnedProgram publisher(teePublishCommand(server.url("live/l2"), progress), server.file("publish.out"),
                             server.file("publish.err"));
    const std::string playlist = server.file("data/live/l2/stream.m3u8");
    ASSERT_TRUE(eventually([&] { return testsupport::listedHlsSegments(readWholeFile(playlist)).size() >= 2; },
                           std::chrono::seconds(60)))
        << server.log() << readWholeFile(server.file("publish.err"));

    // The MPEG-TS outputs: H.264 and AAC, times in order, no faults.
    const struct {
        const char* what;
        std::string url;
    } tsOutputs[] = {{"HTTP-TS", server.httpUrl("/ts/live/l2")}, {"HLS", server.httpUrl("/hls/live/l2/stream.m3u8")}};
    for (const auto& output : tsOutputs) {
        const testsupport::TsProbe probe = testsupport::probeTs(output.url, 3);
        testsupport::expectSoundTs(probe, output.what);
    }
    // RTSP describes both tracks, the video with the parameter sets of the key frames.
    const RtspProbe rtsp = probeRtsp(server, server.rtspUrl("live/l2"));
    EXPECT_NE(rtsp.codecs.find("h264"), std::string::npos) << rtsp.codecs << rtsp.debug;
    EXPECT_NE(rtsp.codecs.find("aac"), std::string::npos) << rtsp.codecs;
    EXPECT_NE(rtsp.debug.find("sprop-parameter-sets="), std::string::npos) << rtsp.debug;

    ASSERT_TRUE(eventually([&] { return testsupport::publishedSeconds(progress) >= kPublishAtLeastSeconds; },
                           std::chrono::seconds(60)));
    publisher.signal(SIGINT);  // ffmpeg ends its output and writes its last progress (and exits with 255)
    EXPECT_NE(publisher.wait(kClientTimeoutMs), -1);
    const double published = testsupport::publishedSeconds(progress);

    // The recording: merged once the publisher has left, with both tracks over the time published.
    ASSERT_TRUE(server.waitForLog("set status 1 id", 60000)) << server.log();
    const std::string path = mp4Under(server.file("data/live/l2"));
    ASSERT_FALSE(path.empty()) << server.log();
    const testsupport::ProbedFile recorded = testsupport::probeFile(path);
    EXPECT_FALSE(recorded.packetsOf("video").empty());
    EXPECT_FALSE(recorded.packetsOf("audio").empty());
    EXPECT_NEAR(recorded.duration, published, 1.0);
    EXPECT_EQ(decodeErrors(server, path), "");
    const std::string log = server.log();
    EXPECT_NE(log.find("sequence header carries no SPS and PPS; they are taken from its frame at"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("cannot be recorded"), std::string::npos);
    EXPECT_EQ(log.find("[WARN] TsEngine"), std::string::npos);
}

// An encoder whose first key frame, which brings the parameter sets, comes a second after its
// sequence headers and first sound: a player that asks between the two is not described the sound
// alone, which it would get for its whole session, but waits for that key frame. One connection asks
// again and again from before the publish on (404 until the stream is there), as a player retrying
// does; every answer 200 names both tracks.
TEST(InBandParameterSetsEndToEnd, EveryDescribeFromThePublishOnNamesTheVideo) {
    RtmpTestServer server(withLateChannel());
    ASSERT_TRUE(server.httpStarted()) << server.log();
    RepeatedDescribe player(server.rtspPort(), server.rtspUrl("live/late"));
    ASSERT_TRUE(player.connected());
    SpawnedProgram publisher(latePicturesPublishCommand(server, 1000), server.file("publish.out"),
                             server.file("publish.err"));

    constexpr int kDescribedAtLeast = 20;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int described = 0;
    while (described < kDescribedAtLeast && publisher.running() && std::chrono::steady_clock::now() < giveUp) {
        const std::string reply = player.ask();
        if (answered(reply, "200 OK")) {
            ++described;
            EXPECT_NE(reply.find("m=video"), std::string::npos) << "answer " << described << ":\n" << reply;
            EXPECT_NE(reply.find("sprop-parameter-sets="), std::string::npos) << reply;
            EXPECT_NE(reply.find("m=audio"), std::string::npos) << reply;
        } else {
            ASSERT_TRUE(answered(reply, "404")) << reply << server.log();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the player's pace of asking
    }
    EXPECT_EQ(described, kDescribedAtLeast) << server.log() << readWholeFile(server.file("publish.err"));
    EXPECT_EQ(server.log().find("is answered without its video"), std::string::npos) << server.log();
}

// An encoder whose first key frame comes after the DESCRIBE's wait: the DESCRIBE is answered with the
// sound the stream has, and a WARN tells the operator that the player got no video; a DESCRIBE once the
// key frame has come names it.
TEST(InBandParameterSetsEndToEnd, ADescribeWhoseWaitEndsBeforeTheFirstKeyFrameLeavesTheVideoOutAndSaysSo) {
    RtmpTestServer server(withLateChannel());
    ASSERT_TRUE(server.httpStarted()) << server.log();
    RepeatedDescribe player(server.rtspPort(), server.rtspUrl("live/late"));
    ASSERT_TRUE(player.connected());
    SpawnedProgram publisher(latePicturesPublishCommand(server, 5000), server.file("publish.out"),
                             server.file("publish.err"));

    std::string reply;
    while (publisher.running() && answered(reply = player.ask(), "404")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the player's pace of asking
    }
    ASSERT_TRUE(answered(reply, "200 OK")) << reply << server.log() << readWholeFile(server.file("publish.err"));
    EXPECT_EQ(reply.find("m=video"), std::string::npos) << reply;
    EXPECT_NE(reply.find("m=audio"), std::string::npos) << reply;
    EXPECT_TRUE(server.waitForLog("[WARN] RTSP DESCRIBE of live/late is answered without its video: the stream's "
                                  "H.264 sequence header holds no SPS and PPS",
                                  testsupport::kReplyWaitMs))
        << server.log();

    EXPECT_TRUE(eventually([&] { return (reply = player.ask()).find("m=video") != std::string::npos; },
                           std::chrono::seconds(60)))
        << reply << server.log();
}
