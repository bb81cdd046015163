// A stream whose H.264 parameter sets come in its key frames, not in its sequence header: ffmpeg's tee
// output gives its FLV muxer no global header, so the sequence header it sends holds no record and each
// key frame carries its SPS and PPS behind start codes, as cameras copied with -c copy and many encoders
// do. The built zelkhub serves it over HTTP-TS, HLS and RTSP, and records it to MP4, with pictures and
// sound, each checked with ffprobe.
#include "tests/support/Eventually.h"
#include "tests/support/HlsPlaylistSegments.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/PublisherProgress.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TsStreamCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::SpawnedProgram;

constexpr int kClientTimeoutMs = 60000;
constexpr double kPublishAtLeastSeconds = 6;

// The publisher of the fault's report, until it is stopped (at most a minute).
std::vector<std::string> teePublishCommand(const std::string& url, const std::string& progressFile) {
    return {"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-progress", progressFile, "-re", "-f",
            "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=60", "-f", "lavfi", "-i", "sine=duration=60",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50", "-c:a", "aac", "-map", "0:v",
            "-map", "1:a", "-f", "tee", "[f=flv:onfail=ignore]" + url};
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
