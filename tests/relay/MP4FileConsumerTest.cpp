// The transfer program's MP4 writer: side files while the job runs, the moov-first rebuild at close.
#include "relay/MP4FileConsumer.h"
#include "relay/MP4Rebuild.h"

#include "media/H264Frame.h"
#include "netlib/IoBuffer.h"
#include "relay/AdtsHeader.h"
#include "relay/FFmpegPointers.h"
#include "tests/relay/MediaTestTools.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A demuxed packet: time is filled in by SetUp, and key comes from the demuxer's key flag.
struct Sample {
    Bytes bytes;
    int64_t time = 0;  // ms
    bool key = false;
};

// Every packet of a one-stream file as its demuxer gives it.
std::vector<Sample> readPackets(const std::string& path) {
    std::vector<Sample> samples;
    AVFormatContext* input = nullptr;
    // Returns an empty list if the file cannot be opened; the size checks in SetUp then fail.
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return samples;
    ffmpeg::Packet packet(av_packet_alloc());
    while (av_read_frame(input, packet.get()) >= 0) {
        // The time stays 0 here, because SetUp assigns times from the packet's position.
        samples.push_back({Bytes(packet->data, packet->data + packet->size), 0, (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet.get());
    }
    avformat_close_input(&input);
    return samples;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class MP4FileConsumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 2 s of 160x120 H.264 at 25 fps, a key frame every 10 pictures, no B-frames; 2 s of ADTS AAC.
        const std::string video = folder_.file("video.h264");
        const std::string audio = folder_.file("audio.aac");
        // With -g 10 the key frames are pictures 0, 10, 20 and so on. With -bf 0 the decoding
        // order equals the display order, which is why packetOf can set pts and dts to the same
        // time.
        ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v",
                                          "libx264", "-preset", "ultrafast", "-g", "10", "-bf", "0", "-f", "h264", video}));
        ASSERT_TRUE(relaytest::runFfmpeg({"-f", "lavfi", "-i", "sine=sample_rate=44100", "-t", "2", "-c:a", "aac", "-ac",
                                          "2", "-f", "adts", audio}));
        video_ = readPackets(video);
        audio_ = readPackets(audio);
        // Two seconds at 25 fps is 50 pictures. Two seconds at 44100 Hz with 1024 samples per
        // frame is about 86 frames, hence the bound of more than 80.
        ASSERT_EQ(video_.size(), 50u);
        ASSERT_GT(audio_.size(), 80u);
        // Pictures come at 40 ms steps. Audio frame i comes at i*1024*1000/44100 ms, truncated:
        // frame 10 comes at 232 ms.
        for (size_t i = 0; i < video_.size(); ++i) video_[i].time = static_cast<int64_t>(i) * 40;
        for (size_t i = 0; i < audio_.size(); ++i) audio_[i].time = static_cast<int64_t>(i) * 1024 * 1000 / 44100;
        H264Frame parser;
        IoBufferQueue units;
        // Splitting the first picture, a key frame, leaves its SPS and PPS in the parser, where
        // they are read right after.
        parser.splitNalUnits(video_[0].bytes.data(), static_cast<int>(video_[0].bytes.size()), units);
        sps_.assign(parser.sps.array(), parser.sps.array() + parser.sps.limit());
        pps_.assign(parser.pps.array(), parser.pps.array() + parser.pps.limit());
        // audioConfig_ is filled in from the first frame's ADTS header, and a result above 0 means
        // that header parsed.
        ASSERT_GT(parseAdtsHeader(audio_[0].bytes.data(), static_cast<int>(audio_[0].bytes.size()), audioConfig_), 0);
    }

    // Wraps one sample in a new IoBuffer with pts and dts both set to its time. The kind is 1 for
    // video and 2 for audio throughout these tests.
    static IoBuffer* packetOf(const Sample& sample, int kind) {
        auto* buffer = new IoBuffer(static_cast<int>(sample.bytes.size()));
        buffer->putBytes(sample.bytes.data(), static_cast<int>(sample.bytes.size()));
        buffer->setPts(sample.time);
        buffer->setDts(sample.time);
        buffer->setMediaKind(kind);
        return buffer;
    }

    // Pushes video from `firstVideo` on and all audio, in time order, and closes; close's result.
    bool write(relay::MP4FileConsumer& writer, size_t firstVideo, bool withVideo = true) {
        size_t v = firstVideo;
        size_t a = 0;
        while ((withVideo && v < video_.size()) || a < audio_.size()) {
            // Merges the two lists by time, and video wins a tie: at 0 ms, picture 0 goes before
            // audio frame 0.
            const bool videoNext =
                withVideo && v < video_.size() && (a >= audio_.size() || video_[v].time <= audio_[a].time);
            writer.push(videoNext ? packetOf(video_[v++], 1) : packetOf(audio_[a++], 2));
        }
        return writer.close();
    }

    relay::MP4FileConsumer& startWriter(const std::string& name, bool withVideo = true) {
        // writer_ keeps the consumer alive past this call. The audio timing, 1024 samples per
        // frame at 44100 Hz, is set before start. An audio-only writer gets an empty SPS and PPS.
        writer_ = std::make_unique<relay::MP4FileConsumer>(folder_.file(name));
        writer_->setAudioSampleDuration(1024);
        writer_->setAudioTimeScale(44100);
        EXPECT_TRUE(writer_->start(withVideo ? sps_ : Bytes(), withVideo ? pps_ : Bytes(), audioConfig_));
        return *writer_;
    }

    testsupport::TempFolder folder_;
    std::vector<Sample> video_;
    std::vector<Sample> audio_;
    Bytes sps_;
    Bytes pps_;
    Bytes audioConfig_;
    std::unique_ptr<relay::MP4FileConsumer> writer_;
};

TEST_F(MP4FileConsumerTest, AStreamThatStartsBetweenKeyFramesStartsAtTheFirstKeyFrame) {
    const std::string path = folder_.file("late.mp4");
    // Starting at picture 3 puts pictures 3 to 9 ahead of the first key frame, which is picture
    // 10.
    EXPECT_TRUE(write(startWriter("late.mp4"), 3));
    // Once the MP4 is rebuilt at close, neither side file remains.
    EXPECT_FALSE(exists(path + ".data"));
    EXPECT_FALSE(exists(path + ".box"));
    // rfind with position 0 is a prefix test: the file must begin with ftyp followed by moov.
    EXPECT_EQ(testsupport::boxOrder(path).rfind("ftyp moov ", 0), 0u) << testsupport::boxOrder(path);
    EXPECT_EQ(relaytest::decodeComplaints(path), "");

    const testsupport::ProbedFile probed = testsupport::probeFile(path);
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    const std::vector<testsupport::ProbedPacket> audio = probed.packetsOf("audio");
    ASSERT_EQ(video.size(), 40u) << "the pictures from the key frame at 10 on";
    EXPECT_TRUE(video.front().key);
    // Audio before that key frame (400 ms) is left out too.
    const size_t audioBefore = static_cast<size_t>(400 * 44100 / 1024 / 1000) + 1;
    // The count may be off by one frame either way.
    EXPECT_NEAR(static_cast<double>(audio.size()), static_cast<double>(audio_.size() - audioBefore), 1);
    // Audio frames lose their ADTS header.
    EXPECT_EQ(audio.back().size, static_cast<int>(audio_.back().bytes.size()) - 7);
    EXPECT_EQ(relaytest::dtsProblems(probed), "");
}

TEST_F(MP4FileConsumerTest, AnAudioOnlyOutputHasOneTrackFromTheFirstFrame) {
    const std::string path = folder_.file("audio.mp4");
    EXPECT_TRUE(write(startWriter("audio.mp4", false), 0, false));
    const std::vector<relaytest::StreamFacts> streams = relaytest::probeStreams(path);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "aac");
    EXPECT_EQ(streams[0].channels, 2);
    // Audio-only output keeps every frame from the first one, so the count matches the input.
    EXPECT_EQ(testsupport::probeFile(path).packetsOf("audio").size(), audio_.size());
}

TEST_F(MP4FileConsumerTest, RawAacFramesAreStoredWhole) {
    // Removing the 7-byte ADTS header from each frame leaves raw AAC, which must then be stored
    // unchanged in size.
    for (Sample& frame : audio_) frame.bytes.erase(frame.bytes.begin(), frame.bytes.begin() + 7);
    const std::string path = folder_.file("raw.mp4");
    EXPECT_TRUE(write(startWriter("raw.mp4", false), 0, false));
    const std::vector<testsupport::ProbedPacket> audio = testsupport::probeFile(path).packetsOf("audio");
    ASSERT_EQ(audio.size(), audio_.size());
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].size, static_cast<int>(audio_[i].bytes.size()));
}

TEST_F(MP4FileConsumerTest, AnAccessUnitOfSeveralUnitsWithShortStartCodesIsOneSample) {
    // The key frame arrives with SPS, PPS and slice behind 3-byte start codes.
    for (Sample& picture : video_) {
        Bytes shortened;
        for (size_t i = 0; i < picture.bytes.size(); ++i) {
            if (i + 3 < picture.bytes.size() && picture.bytes[i] == 0 && picture.bytes[i + 1] == 0 &&
                picture.bytes[i + 2] == 0 && picture.bytes[i + 3] == 1) {
                continue;  // drop the first zero of a 4-byte start code
            }
            shortened.push_back(picture.bytes[i]);
        }
        picture.bytes = shortened;
    }
    const std::string path = folder_.file("short.mp4");
    EXPECT_TRUE(write(startWriter("short.mp4"), 0));
    const std::vector<testsupport::ProbedPacket> video = testsupport::probeFile(path).packetsOf("video");
    // The number of samples is unchanged: the several units of one picture still form a single
    // sample.
    ASSERT_EQ(video.size(), video_.size());
    // Each unit's 3-byte start code became a 4-byte length: one byte more per unit.
    H264Frame parser;
    IoBufferQueue units;
    parser.splitNalUnits(video_[0].bytes.data(), static_cast<int>(video_[0].bytes.size()), units);
    int expected = 0;
    // pop returns null once the queue is empty, and the test deletes each unit it pops.
    while (IoBuffer* unit = units.pop()) {
        expected += unit->limit();
        delete unit;
    }
    // The first sample's size must equal the summed lengths of the units split from the shortened
    // key frame.
    EXPECT_EQ(video[0].size, expected);
    EXPECT_EQ(relaytest::decodeComplaints(path), "");
}

TEST_F(MP4FileConsumerTest, PushAfterCloseIsDroppedAndCloseRunsOnce) {
    relay::MP4FileConsumer& writer = startWriter("once.mp4", false);
    // The writer is audio-only, so only audio packets are pushed.
    writer.push(packetOf(audio_[0], 2));
    EXPECT_TRUE(writer.close());
    const std::string first = testsupport::readWholeFile(folder_.file("once.mp4"));
    // After close, this push is dropped, and the second close still returns true without touching
    // the file, which stays byte for byte the same.
    writer.push(packetOf(audio_[1], 2));
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(testsupport::readWholeFile(folder_.file("once.mp4")), first);
}

TEST_F(MP4FileConsumerTest, AFailedWriteMakesNoMp4AndFailsTheClose) {
    // The index lands on a device that refuses every byte: samples and their index lines disagree.
    const std::string path = folder_.file("full.mp4");
    // Every write to /dev/full fails for lack of space, so each write into the .box index fails.
    ASSERT_EQ(::symlink("/dev/full", (path + ".box").c_str()), 0);
    testsupport::LogCapture log;
    EXPECT_FALSE(write(startWriter("full.mp4"), 0));
    // The failure is logged with the output path followed by " not made".
    EXPECT_TRUE(log.contains(path + " not made")) << log.text();
    // Neither the MP4 nor the .data file remains after the failed close.
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".data"));
}

TEST(MP4Rebuild, StopsWhereTheDataFallsShortOrALineIsTorn) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("cut.mp4");
    // Each index line is text, and the number after a1size= is the sample's byte count, as the
    // data sizes below show. Only whole samples are kept.
    relay::Mp4RebuildInput input;
    input.path = path;
    input.audioConfig = {0x12, 0x10};
    struct Case {
        const char* name;
        const char* index;
        size_t dataBytes;
        size_t samples;
    };
    // Three 100-byte samples but only 250 data bytes: 2 fit. A third line torn in the middle of
    // its number: 2, even with 300 bytes. A second line with an out-of-range time: the index ends
    // after 1.
    const Case cases[] = {
        {"data short by one sample", "a1size=100\ttime=1024\t1024\na1size=100\ttime=1024\t1024\na1size=100\ttime=1024\t1024\n",
         250, 2},
        {"torn last line", "a1size=100\ttime=1024\t1024\na1size=100\ttime=1024\t1024\na1size=10", 300, 2},
        {"a time no job writes", "a1size=100\ttime=1024\t1024\na1size=100\ttime=1024\t9223372036854775807\n", 200, 1},
        {"a time past the type's least value", "a1size=100\ttime=1024\t1024\na1size=100\ttime=-99999999999999999999\t1024\n",
         200, 1},
    };
    for (const Case& entry : cases) {
        testsupport::writeWholeFile(path + ".box", entry.index);
        // The data is one repeated filler byte, because only its length matters here.
        testsupport::writeWholeFile(path + ".data", std::string(entry.dataBytes, '\x21'));
        // The rebuild succeeds with fewer samples, and the output is still moov-first.
        ASSERT_TRUE(relay::rebuildMp4(input)) << entry.name;
        EXPECT_EQ(testsupport::boxOrder(path).rfind("ftyp moov ", 0), 0u) << entry.name;
        std::string output;
        // ffprobe counts the packets read from the single stream and prints one line.
        ASSERT_EQ(testsupport::runProgram({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                                           "stream=nb_read_packets", "-of", "csv=p=0", path},
                                          output),
                  0);
        EXPECT_EQ(output, std::to_string(entry.samples) + "\n") << entry.name;
    }
}

TEST(MP4Rebuild, AFailedRebuildLeavesNoMp4AndKeepsTheSideFiles) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("bad.mp4");
    relay::Mp4RebuildInput input;
    input.path = path;
    input.audioConfig = {0x12, 0x10};
    input.audioTimeScale = 0;  // no track can be made with it
    testsupport::writeWholeFile(path + ".box", "a1size=4\ttime=1024\t1024\n");
    testsupport::writeWholeFile(path + ".data", "abcd");
    testsupport::LogCapture log;
    // A failed rebuild leaves no MP4 and keeps both side files for another try.
    EXPECT_FALSE(relay::rebuildMp4(input));
    EXPECT_TRUE(log.contains("DEBUG add audio track failed"));
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(path + ".box"));
    EXPECT_TRUE(exists(path + ".data"));

    std::remove((path + ".data").c_str());
    // Without the .data file the rebuild fails when it tries to open that file, and it logs an
    // error naming the path.
    EXPECT_FALSE(relay::rebuildMp4(input));
    EXPECT_TRUE(log.contains("ERROR open " + path + ".data error"));
}

}  // namespace

// A reader (the server sending the file) holds the earlier output: the rebuild cannot open it and leaves
// it as it was, with the side files for a later try.
TEST(MP4Rebuild, AnOutputHeldByAReaderIsNeitherEmptiedNorRemoved) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("served.mp4");
    testsupport::writeWholeFile(path, "the earlier, whole file");
    testsupport::writeWholeFile(path + ".box", "a1size=4\ttime=1024\t1024\n");
    testsupport::writeWholeFile(path + ".data", "abcd");
    // A shared, non-blocking flock on the earlier output stands for the reader, and it must be
    // granted for the test to mean anything.
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
    relay::Mp4RebuildInput input;
    input.path = path;
    input.audioConfig = {0x12, 0x10};
    input.audioTimeScale = 44100;
    testsupport::LogCapture log;
    // The rebuild fails while the lock is held, and the file keeps its earlier content.
    EXPECT_FALSE(relay::rebuildMp4(input));
    ::close(reader);
    // The log text is printed on a mismatch.
    EXPECT_EQ(testsupport::readWholeFile(path), "the earlier, whole file") << log.text();
    EXPECT_TRUE(exists(path + ".box"));
    EXPECT_TRUE(exists(path + ".data"));
}
