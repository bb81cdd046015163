// Real clients against the RTMP codec: ffmpeg publishes to a small endpoint on loopback, and ffprobe
// plays what the endpoint relays.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"
#include "TestRtmpEndpoint.h"

namespace {

// Bounds each wait on ffmpeg or ffprobe and the wait for the player to attach.
constexpr int kClientTimeoutMs = 60000;

std::vector<std::string> publishCommand(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> command = {
        "ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2",
        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=2",
        "-c:a", "aac", "-b:a", "64k", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15"};
    command.insert(command.end(), extra.begin(), extra.end());
    command.insert(command.end(), {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/test"});
    return command;
}

// Takes one number per line of ffprobe's CSV; empty lines and N/A, printed for a packet without
// pts, are skipped.
std::vector<long long> numbersOf(const std::string& text) {
    std::vector<long long> numbers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line != "N/A") numbers.push_back(std::stoll(line));
    }
    return numbers;
}

// ffprobe plays the stream while ffmpeg publishes it; returns the audio packet times ffprobe read.
std::vector<long long> relayAudioTimes(const std::vector<std::string>& publishOptions, std::string& probeErrors) {
    TestRtmpEndpoint endpoint;
    EXPECT_TRUE(endpoint.listening());
    testsupport::TempFolder folder;
    std::string url = "rtmp://127.0.0.1:" + std::to_string(endpoint.port()) + "/live/test";
    testsupport::SpawnedProgram probe({"ffprobe", "-v", "warning", "-select_streams", "a", "-show_entries", "packet=pts", "-of",
                        "csv=p=0", url},
                       folder.file("probe.out"), folder.file("probe.err"));
    EXPECT_TRUE(probe.started());
    EXPECT_TRUE(endpoint.waitForPlayer(kClientTimeoutMs)) << testsupport::readWholeFile(folder.file("probe.err"));
    testsupport::SpawnedProgram publisher(publishCommand(endpoint.port(), publishOptions), folder.file("ffmpeg.out"),
                           folder.file("ffmpeg.err"));
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << testsupport::readWholeFile(folder.file("ffmpeg.err"));
    probe.wait(kClientTimeoutMs);
    probeErrors = testsupport::readWholeFile(folder.file("probe.err"));
    return numbersOf(testsupport::readWholeFile(folder.file("probe.out")));
}

void expectStrictlyIncreasing(const std::vector<long long>& times) {
    ASSERT_GT(times.size(), 40u);  // 2 s of AAC is about 86 frames
    // ASSERT inside a helper leaves only the helper; the first pair that does not increase stops
    // the check.
    for (size_t i = 1; i < times.size(); ++i) ASSERT_LT(times[i - 1], times[i]) << "packet " << i;
}

}  // namespace

TEST(FfmpegInterop, PublisherCompletesHandshakeAndCommands) {
    TestRtmpEndpoint endpoint;
    ASSERT_TRUE(endpoint.listening());
    testsupport::TempFolder folder;
    testsupport::SpawnedProgram publisher(publishCommand(endpoint.port(), {}), folder.file("out"), folder.file("err"));
    ASSERT_TRUE(publisher.started());
    EXPECT_EQ(0, publisher.wait(kClientTimeoutMs)) << testsupport::readWholeFile(folder.file("err"));
    EXPECT_TRUE(endpoint.clientDigestsVerified());  // ffmpeg's C1 digest checks out under the client key
    std::vector<std::string> commands = endpoint.commands();
    std::vector<std::string> expected = {"connect", "releaseStream", "FCPublish", "createStream", "publish"};
    ASSERT_GE(commands.size(), expected.size());
    EXPECT_EQ(expected, std::vector<std::string>(commands.begin(), commands.begin() + expected.size()));
    // RTMP message types 8, 9 and 18 are audio, video and data: 2 s of 44100 Hz AAC is about 86
    // frames, 2 s at 15 fps is 30 video frames, and exactly one data message must arrive.
    EXPECT_GT(endpoint.mediaCount(8), 40);
    EXPECT_GT(endpoint.mediaCount(9), 20);
    EXPECT_EQ(1, endpoint.mediaCount(18));
}

TEST(FfmpegInterop, RelayedAudioTimesIncreaseStrictly) {
    std::string errors;
    std::vector<long long> times = relayAudioTimes({}, errors);
    EXPECT_EQ(std::string::npos, errors.find("RTMP packet size mismatch")) << errors;
    expectStrictlyIncreasing(times);
}

TEST(FfmpegInterop, ExtendedTimestampsSurviveTheRelay) {
    // 17000 s puts every timestamp past 0xFFFFFF ms, so every header carries the extended field.
    std::string errors;
    std::vector<long long> times = relayAudioTimes({"-output_ts_offset", "17000"}, errors);
    EXPECT_EQ(std::string::npos, errors.find("RTMP packet size mismatch")) << errors;
    expectStrictlyIncreasing(times);
    if (!times.empty()) {
        // 0xFFFFFF ms is 16777215 ms, about 16777 s, so with an offset of 17000 s even the first
        // time read lies above it.
        EXPECT_GT(times.front(), 0xFFFFFF);
    }
}
