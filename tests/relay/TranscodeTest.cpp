// FFStream with the codec wrappers, driven as a job drives them, against clips made by ffmpeg and
// checked with ffprobe and ffmpeg.
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/driver/TranscodeDriver.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

namespace {

using relaytest::runTranscode;
using relaytest::StreamFacts;
using relaytest::TranscodeJob;
using relaytest::TranscodeRun;

// A 320x240 test pattern at 25 frames a second with no length of its own: each command that uses
// it adds its own "-t", so one list serves clips of 1, 2 and 3 s.
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
// A mono 440 Hz tone at 48 kHz, so that an output asked for at 44100 Hz stereo must be both
// resampled and given a second channel.
const std::vector<std::string> kTone48Mono = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"};
// A key frame every 25 frames, one a second at 25 fps; ultrafast keeps making the clips quick.
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"};

// Joins argument lists end to end in the order given, so inputs, options and the output path read
// as one ffmpeg command line; e.g. concat({kVideo, {"-t", "2"}, kH264, {h264}}) gives 4 + 2 + 8 +
// 1 = 15 arguments.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Returns the first stream of the given type, or nullptr when there is none; the pointer points
// into `streams` and is valid only while that vector lives unchanged.
const StreamFacts* streamOf(const std::vector<StreamFacts>& streams, const std::string& type) {
    for (const StreamFacts& stream : streams) {
        if (stream.type == type) return &stream;
    }
    return nullptr;
}

// The span from the first audio packet's presentation time to the last one's, in seconds, or 0
// when there is no audio stream or no packet. It leaves out the last packet's own length, so two
// files measured this way can be compared even though neither figure is the full duration.
double audioSeconds(const std::string& path) {
    const testsupport::ProbedFile probed = testsupport::probeFile(path);
    const int audio = probed.streamOf("audio");
    const std::vector<testsupport::ProbedPacket> packets = probed.packetsOf("audio");
    if (audio < 0 || packets.empty()) return 0;
    return static_cast<double>(probed.ms(packets.back(), packets.back().pts) - probed.ms(packets.front(), packets.front().pts)) /
           1000.0;
}

// Each test gets a fresh TempFolder, and file() names a path inside it, so outputs of one test
// never meet another's.
class TranscodeTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return folder_.file(name); }
    testsupport::TempFolder folder_;
};

TEST_F(TranscodeTest, AudioIsResampledToStereo44100AndEncodedToAacAndMp3) {
    const std::string source = file("tone.mp4");
    // The source: 3 s of the mono 48 kHz tone as AAC in MP4.
    ASSERT_TRUE(relaytest::runFfmpeg(concat({kTone48Mono, {"-t", "3", "-c:a", "aac", source}})));
    struct Case {
        const char* codecName;
        const char* output;
        const char* probedCodec;
    };
    // AAC and MP3 in FLV, and AAC in MP4; codecName is the profile's name for the encoder,
    // probedCodec the name ffprobe reports for the result.
    for (const Case& entry : {Case{"AAC", "aac.flv", "aac"}, Case{"MP3", "mp3.flv", "mp3"}, Case{"AAC", "aac.mp4", "aac"}}) {
        TranscodeJob job;
        job.input = source;
        job.output = file(entry.output);
        job.profile.audioCodecName = entry.codecName;
        job.profile.aTransfer = true;
        job.profile.sampleRate = 44100;
        job.profile.channel = 2;
        job.profile.aBitRate = 96000;
        // runTranscode drives the job to its end and reports whether audio was transcoded, whether
        // the output opened and how many writes failed.
        const TranscodeRun run = runTranscode(job);
        ASSERT_TRUE(run.audioTranscoded) << entry.output;
        ASSERT_TRUE(run.outputOpened) << entry.output;
        EXPECT_EQ(run.writeFailures, 0) << entry.output;
        const std::vector<StreamFacts> streams = relaytest::probeStreams(job.output);
        ASSERT_EQ(streams.size(), 1u) << entry.output;
        EXPECT_EQ(streams[0].codec, entry.probedCodec);
        EXPECT_EQ(streams[0].sampleRate, 44100);
        EXPECT_EQ(streams[0].channels, 2);
        // As long as ffmpeg's own encoding of the same source with the same encoder (which adds the same
        // encoder delay and padding), within a frame: no samples lost, none repeated.
        const std::string reference = file(std::string("reference-") + entry.output);
        // The reference is made with libmp3lame for MP3 and FFmpeg's own aac encoder otherwise,
        // resampled to the same 44100 Hz stereo.
        ASSERT_TRUE(relaytest::runFfmpeg({"-i", source, "-ar", "44100", "-ac", "2", "-c:a",
                                          entry.probedCodec == std::string("mp3") ? "libmp3lame" : "aac", reference}));
        // One encoder frame as tolerance: 1152 samples for MP3, 1024 for AAC, i.e. 1152 / 44100 ≈
        // 26.1 ms and 1024 / 44100 ≈ 23.2 ms.
        const double frame = (entry.probedCodec == std::string("mp3") ? 1152.0 : 1024.0) / 44100;
        EXPECT_NEAR(audioSeconds(job.output), audioSeconds(reference), frame) << entry.output;
        EXPECT_EQ(relaytest::decodeComplaints(job.output), "") << entry.output;
    }
}

TEST_F(TranscodeTest, AudioThatTurnsFromStereoToMonoKeepsBeingEncoded) {
    const std::string source = file("stereo-then-mono.ts");
    // stereoThenMonoTs writes a source whose channel count changes partway through, so the
    // resampler sees a new input layout mid-stream.
    ASSERT_TRUE(relaytest::stereoThenMonoTs(source));
    TranscodeJob job;
    job.input = source;
    job.output = file("out.flv");
    job.profile.audioCodecName = "AAC";
    job.profile.aTransfer = true;
    job.profile.sampleRate = 44100;
    job.profile.channel = 2;
    const TranscodeRun run = runTranscode(job);
    ASSERT_TRUE(run.audioTranscoded);
    EXPECT_EQ(run.writeFailures, 0);
    // The mono half is encoded too: close to the 4 s of the source, not only the stereo 2 s.
    EXPECT_GT(audioSeconds(job.output), 3.5);
    EXPECT_EQ(relaytest::decodeComplaints(job.output), "");
}

TEST_F(TranscodeTest, VideoIsScaledTo640x360H264AndAnMpeg4SourceIsAlwaysTranscoded) {
    const std::string h264 = file("h264.mp4");
    const std::string mpeg4 = file("mpeg4.mp4");
    // Two 2 s clips of the same 320x240 pattern: one in H.264 and one in MPEG-4 Part 2.
    ASSERT_TRUE(relaytest::runFfmpeg(concat({kVideo, {"-t", "2"}, kH264, {h264}})));
    ASSERT_TRUE(relaytest::runFfmpeg(concat({kVideo, {"-t", "2", "-c:v", "mpeg4", mpeg4}})));

    TranscodeJob scaled;
    scaled.input = h264;
    scaled.output = file("scaled.flv");
    scaled.profile.vTransfer = true;
    scaled.profile.width = 640;
    scaled.profile.height = 360;
    scaled.profile.vBitRate = 500000;
    scaled.profile.gop = 25;
    const TranscodeRun run = runTranscode(scaled);
    EXPECT_TRUE(run.videoTranscoded);
    // 2 s at 25 fps is 50 frames; 48 leaves room for frames still held by the encoder at the end.
    EXPECT_GE(run.videoFramesEncoded, 48);
    const std::vector<StreamFacts> streams = relaytest::probeStreams(scaled.output);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[0].width, 640);
    EXPECT_EQ(streams[0].height, 360);
    EXPECT_EQ(relaytest::decodeComplaints(scaled.output), "");

    TranscodeJob passThrough;
    passThrough.input = h264;
    passThrough.output = file("copy.flv");
    // With vTransfer off, an H.264 source's video goes to the output without a video encoder.
    EXPECT_FALSE(runTranscode(passThrough).videoTranscoded) << "H.264 with vTransfer off is copied";

    TranscodeJob fromMpeg4;
    fromMpeg4.input = mpeg4;
    fromMpeg4.output = file("from-mpeg4.flv");
    const TranscodeRun mpeg4Run = runTranscode(fromMpeg4);
    EXPECT_TRUE(mpeg4Run.videoTranscoded) << "MPEG-4 is transcoded even with vTransfer off";
    const std::vector<StreamFacts> fromMpeg4Streams = relaytest::probeStreams(fromMpeg4.output);
    ASSERT_EQ(fromMpeg4Streams.size(), 1u);
    EXPECT_EQ(fromMpeg4Streams[0].codec, "h264");
    // No size was asked for, so the source's 320-pixel width is kept.
    EXPECT_EQ(fromMpeg4Streams[0].width, 320);
    EXPECT_EQ(relaytest::decodeComplaints(fromMpeg4.output), "");
}

TEST_F(TranscodeTest, OddSizesAreRoundedDownToEvenAndZeroMeansTheSources) {
    const std::string source = file("h264.mp4");
    ASSERT_TRUE(relaytest::runFfmpeg(concat({kVideo, {"-t", "1"}, kH264, {source}})));
    TranscodeJob odd;
    odd.input = source;
    odd.output = file("odd.flv");
    odd.profile.vTransfer = true;
    // 201 comes out as 200, and a height of 0 takes the source's 240, as the checks below expect.
    odd.profile.width = 201;
    odd.profile.height = 0;  // the source's
    ASSERT_TRUE(runTranscode(odd).outputOpened);
    const std::vector<StreamFacts> streams = relaytest::probeStreams(odd.output);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].width, 200);
    EXPECT_EQ(streams[0].height, 240);
}

// One output to check: name becomes the test's suffix, output's extension picks the container, and
// transcode switches on both video and audio transcoding.
struct OutputCase {
    const char* name;
    const char* output;
    bool transcode;
};

// Gives each parameterised case the fixture's own TempFolder.
class OutputTest : public TranscodeTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, DecodesCleanlyWithRisingDtsAndTheStreamsOfTheSource) {
    const OutputCase& entry = GetParam();
    // B-frames and AAC: the hardest ordering for a muxer.
    const std::string source = file("bframes.mp4");
    // Video and the 48 kHz tone together, cut to 3 s by one "-t" after both inputs, with two
    // B-frames between references.
    ASSERT_TRUE(relaytest::runFfmpeg(concat({kVideo, kTone48Mono, {"-t", "3"}, kH264,
                                             {"-x264-params", "bframes=2:b-adapt=0", "-c:a", "aac", source}})));
    TranscodeJob job;
    job.input = source;
    job.output = file(entry.output);
    if (entry.transcode) {
        job.profile.vTransfer = true;
        job.profile.width = 160;
        job.profile.height = 120;
        job.profile.aTransfer = true;
        job.profile.sampleRate = 44100;
        job.profile.channel = 2;
    }
    const TranscodeRun run = runTranscode(job);
    ASSERT_TRUE(run.outputOpened);
    EXPECT_EQ(run.writeFailures, 0);
    // The copy cases must pass the H.264 through and the transcoded ones must encode it anew.
    EXPECT_EQ(run.videoTranscoded, entry.transcode);

    const std::vector<StreamFacts> streams = relaytest::probeStreams(job.output);
    const StreamFacts* video = streamOf(streams, "video");
    const StreamFacts* audio = streamOf(streams, "audio");
    ASSERT_TRUE(video != nullptr && audio != nullptr);
    EXPECT_EQ(video->codec, "h264");
    // 160 wide and 44100 Hz when transcoded; the source's 320 and 48000 Hz when copied.
    EXPECT_EQ(video->width, entry.transcode ? 160 : 320);
    EXPECT_EQ(audio->codec, "aac");
    EXPECT_EQ(audio->sampleRate, entry.transcode ? 44100 : 48000);
    EXPECT_EQ(relaytest::decodeComplaints(job.output), "");
    const testsupport::ProbedFile probed = testsupport::probeFile(job.output);
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
    const std::vector<testsupport::ProbedPacket> videoPackets = probed.packetsOf("video");
    ASSERT_FALSE(videoPackets.empty());
    EXPECT_TRUE(videoPackets.front().key);
    // 3 s at 25 fps is 75 frames; 70 allows a few frames lost at the cut.
    EXPECT_GE(videoPackets.size(), 70u);
    // For MP4, the file must begin with ftyp then moov, and the .data and .box files kept beside
    // the target while writing must be gone.
    if (std::string(entry.output).find(".mp4") != std::string::npos) {
        // rfind(prefix, 0) == 0 is a starts-with test: it can match only at position 0.
        EXPECT_EQ(testsupport::boxOrder(job.output).rfind("ftyp moov ", 0), 0u) << testsupport::boxOrder(job.output);
        EXPECT_NE(::access((job.output + ".data").c_str(), F_OK), 0);
        EXPECT_NE(::access((job.output + ".box").c_str(), F_OK), 0);
    }
}

TEST_F(TranscodeTest, APlaylistHasTenSecondSegmentsAllListed) {
    const std::string source = file("long.flv");
    // 23 s with a key frame each second, so segments can be cut at 10 s: live0 and live1 hold 10 s
    // each and live2 the last 3 s.
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "23", "-c:v", "libx264",
                                      "-preset", "ultrafast", "-g", "25", source}));
    TranscodeJob job;
    job.input = source;
    job.output = file("hls/live.m3u8");  // the folder is made
    ASSERT_TRUE(runTranscode(job).outputOpened);
    const std::string playlist = testsupport::readWholeFile(job.output);
    for (const char* segment : {"live0.ts", "live1.ts", "live2.ts"}) {
        EXPECT_NE(playlist.find(segment), std::string::npos) << playlist;
        EXPECT_EQ(::access(file(std::string("hls/") + segment).c_str(), F_OK), 0) << segment;
    }
    // A full 10 s segment must be listed, and the end tag must be there because the source is a
    // file that ends.
    EXPECT_NE(playlist.find("#EXTINF:10.0"), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
}

// Six cases, FLV, HLS and MP4, each copied and transcoded; the lambda names each instance after
// its case, e.g. Outputs/OutputTest.DecodesCleanlyWithRisingDtsAndTheStreamsOfTheSource/Mp4Copy.
INSTANTIATE_TEST_SUITE_P(Outputs, OutputTest,
                         ::testing::Values(OutputCase{"FlvCopy", "out.flv", false}, OutputCase{"FlvTranscoded", "out.flv", true},
                                           OutputCase{"HlsCopy", "out.m3u8", false},
                                           OutputCase{"HlsTranscoded", "out.m3u8", true},
                                           OutputCase{"Mp4Copy", "out.mp4", false},
                                           OutputCase{"Mp4Transcoded", "out.mp4", true}),
                         [](const ::testing::TestParamInfo<OutputCase>& param) { return std::string(param.param.name); });

}  // namespace
