// The MP4 recorder fed by a real broadcast stream with the tags of ffmpeg-made FLV files: what it records,
// how a cut-off recording is continued and merged, and the closing of the record. ffprobe is the oracle.
#include "recording/MP4FileConsumer.h"

#include "recording/MP4SegmentFiles.h"
#include "recording/RecordIndexManager.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/mp4lib/Mp4TestTools.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

using testsupport::eventually;
using testsupport::ProbedFile;
using testsupport::ProbedPacket;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// H.264 (a key frame every 10 frames at 25 frames a second, `bFrames` B-frames) and, unless `video` only,
// AAC, made by ffmpeg; "" when ffmpeg failed.
std::string makeFlv(const std::string& folder, const std::string& name, int bFrames, double seconds, bool audio = true) {
    const std::string path = folder + name;
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                                        "-i", "testsrc=size=160x120:rate=25"};
    if (audio) command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    command.insert(command.end(), {"-t", std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf",
                                   std::to_string(bFrames), "-g", "10"});
    if (audio) command.insert(command.end(), {"-c:a", "aac"});
    command.insert(command.end(), {"-f", "flv", "-y", path});
    std::string ignored;
    return testsupport::runProgram(command, ignored) == 0 ? path : "";
}

// Video packets as (pts - dts, hash), the stream's order.
std::vector<std::pair<long long, std::string>> videoOf(const ProbedFile& probed) {
    std::vector<std::pair<long long, std::string>> frames;
    for (const ProbedPacket& packet : probed.packetsOf("video")) {
        frames.emplace_back(probed.ms(packet, packet.pts) - probed.ms(packet, packet.dts), packet.hash);
    }
    return frames;
}

std::vector<std::string> hashesOf(const std::vector<ProbedPacket>& packets) {
    std::vector<std::string> hashes;
    for (const ProbedPacket& packet : packets) hashes.push_back(packet.hash);
    return hashes;
}

bool strictlyRising(const ProbedFile& probed, const std::string& kind) {
    const std::vector<ProbedPacket> packets = probed.packetsOf(kind);
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i].dts <= packets[i - 1].dts) return false;
    }
    return true;
}

class MP4FileConsumerTest : public ::testing::Test {
protected:
    MP4FileConsumerTest() {
        RecordIndexManager::Settings settings;
        settings.folder = folder.file("recordIndex");
        settings.purgePeriodMs = 0;
        index = std::make_unique<RecordIndexManager>(settings);
        target = folder.file("[live_ch1]_20240101.mp4");
        recordId = index->addRecord("", "live", "ch1", target, {}, false).value_or("");
        newStream();
    }
    ~MP4FileConsumerTest() override { stream->close(); }

    // A new publication of the channel (the previous one ends).
    void newStream() {
        if (stream) stream->close();
        stream = std::make_unique<ClientBroadcastStream>();
        stream->setApp("live");
        stream->setName("ch1");
        stream->setTimings(fastTimings());
        stream->startEngine(false);
    }
    std::unique_ptr<MP4FileConsumer> startRecorder() {
        auto recorder = std::make_unique<MP4FileConsumer>(*index);
        recorder->recordId = recordId;
        recorder->appName = "live";
        recorder->streamName = "ch1";
        recorder->filePath = target;
        recorder->setStream(stream.get());
        recorder->start();
        stream->subscribe(recorder.get());
        return recorder;
    }
    void publish(const std::vector<FlvTag>& tags) {
        for (const FlvTag& tag : tags) stream->pushMessage(messageOf(tag).get());
    }
    // What the stream code and the registry do at the end of a recording.
    void stopRecorder(MP4FileConsumer& recorder, bool closing) {
        stream->unsubscribe(&recorder);
        recorder.setStream(nullptr);
        recorder.closing = closing ? 1 : 0;
        recorder.stop();
        ASSERT_TRUE(eventually([&] { return recorder.isFinished(); }));
    }
    // The status of the current record.
    std::string status() {
        const std::string list = index->listRecordsJson();
        const size_t record = list.find("\"id\":\"" + recordId + "\"");
        if (record == std::string::npos) return "";
        const size_t at = list.find("\"status\":\"", record) + 10;
        return list.substr(at, list.find('"', at) - at);
    }
    bool segmentsLeft() { return nextSegmentNumber(target) != 1; }

    testsupport::TempFolder folder;
    std::unique_ptr<RecordIndexManager> index;
    std::unique_ptr<ClientBroadcastStream> stream;
    std::string target;
    std::string recordId;
};

TEST_F(MP4FileConsumerTest, PublishedStreamIsMergedIntoAMoovFirstFileWithTheSourcesFramesAndTimes) {
    for (int bFrames : {0, 2}) {
        SCOPED_TRACE("B-frames: " + std::to_string(bFrames));
        const std::string source = makeFlv(folder.path(), "bf" + std::to_string(bFrames) + ".flv", bFrames, 2);
        ASSERT_FALSE(source.empty());
        ::unlink(target.c_str());
        recordId = index->addRecord(recordId, "live", "ch1", target, {}, false).value_or("");
        newStream();
        auto recorder = startRecorder();
        publish(readFlvTags(source));
        stopRecorder(*recorder, false);

        EXPECT_EQ(status(), "1");
        EXPECT_FALSE(segmentsLeft());
        EXPECT_FALSE(exists(target + "-new"));
        EXPECT_EQ(testsupport::boxOrder(target), "ftyp moov mdat");
        EXPECT_EQ(mp4test::countSampleTableBoxes(target, "co64"), 2);
        const ProbedFile recorded = testsupport::probeFile(target);
        const ProbedFile published = testsupport::probeFile(source);
        // Every frame, byte for byte, with its composition offset; decoding times rise.
        const auto sourceFrames = videoOf(published);
        ASSERT_EQ(sourceFrames.size(), 50u);
        EXPECT_EQ(bFrames > 0, std::any_of(sourceFrames.begin(), sourceFrames.end(), [](const auto& frame) {
                      return frame.first != 0;
                  }));
        EXPECT_EQ(videoOf(recorded), sourceFrames);
        EXPECT_TRUE(strictlyRising(recorded, "video"));
        EXPECT_TRUE(strictlyRising(recorded, "audio"));
        // Audio from the first recorded picture on.
        const std::vector<std::string> audio = hashesOf(recorded.packetsOf("audio"));
        std::vector<std::string> sourceAudio = hashesOf(published.packetsOf("audio"));
        ASSERT_GE(audio.size() + 2, sourceAudio.size());
        ASSERT_LE(audio.size(), sourceAudio.size());
        sourceAudio.erase(sourceAudio.begin(), sourceAudio.end() - long(audio.size()));
        EXPECT_EQ(audio, sourceAudio);
        EXPECT_NEAR(recorded.duration, published.duration, 0.1);
        std::string errors;
        EXPECT_EQ(0, mp4test::runProgram({"ffmpeg", "-v", "error", "-xerror", "-i", target, "-f", "null", "-"},
                                         folder.path(), nullptr, &errors));
        EXPECT_EQ(errors, "");
    }
}

TEST_F(MP4FileConsumerTest, StreamThatClosesLeavesItsSegmentForTheNextRecorderWhichMergesBoth) {
    const std::string source = makeFlv(folder.path(), "s.flv", 2, 1);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> tags = readFlvTags(source);
    auto first = startRecorder();
    publish(tags);
    stopRecorder(*first, true);
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(exists(segmentPaths(target, 1).box) && exists(segmentPaths(target, 1).conf));
    EXPECT_GT(testsupport::readWholeFile(segmentPaths(target, 1).data).size(), 1000u);
    EXPECT_EQ(status(), "0") << "only the merge closes the record";

    newStream();
    auto second = startRecorder();
    publish(tags);  // the times start at 0 again
    stopRecorder(*second, false);
    EXPECT_EQ(status(), "1");
    EXPECT_FALSE(segmentsLeft());
    const ProbedFile recorded = testsupport::probeFile(target);
    const ProbedFile published = testsupport::probeFile(source);
    std::vector<std::pair<long long, std::string>> twice = videoOf(published);
    const std::vector<std::pair<long long, std::string>> once = twice;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(videoOf(recorded), twice);
    EXPECT_TRUE(strictlyRising(recorded, "video"));
    EXPECT_NEAR(recorded.duration, 2 * published.duration, 0.15);
}

TEST_F(MP4FileConsumerTest, RecordingStartsAtAPictureThatDecodesAloneAndEndsWithTheLastItem) {
    const std::string source = makeFlv(folder.path(), "g.flv", 0, 1);
    ASSERT_FALSE(source.empty());
    std::vector<FlvTag> tags = readFlvTags(source);
    // The sequence headers, then the stream from the first frame after the first key frame on.
    std::vector<FlvTag> cut;
    bool keyFrameSkipped = false;
    for (const FlvTag& tag : tags) {
        const bool header = tag.body.size() > 1 && tag.body[1] == 0;
        if (tag.type == 9 && !header && tag.body[0] >> 4 == 1 && !keyFrameSkipped) {
            keyFrameSkipped = true;
            continue;
        }
        if (header || keyFrameSkipped) cut.push_back(tag);
    }
    auto recorder = startRecorder();
    publish(cut);
    stopRecorder(*recorder, false);
    const ProbedFile recorded = testsupport::probeFile(target);
    const ProbedFile published = testsupport::probeFile(source);
    const std::vector<ProbedPacket> video = recorded.packetsOf("video");
    const std::vector<ProbedPacket> sourceVideo = published.packetsOf("video");
    ASSERT_EQ(video.size(), sourceVideo.size() - 10) << "the second key frame comes first";
    EXPECT_TRUE(video[0].key);
    EXPECT_EQ(video[0].hash, sourceVideo[10].hash);
    EXPECT_EQ(video.back().hash, sourceVideo.back().hash);
    EXPECT_LT(recorded.packetsOf("audio").size(), published.packetsOf("audio").size() - 10);

    // A recording of a few items.
    ::unlink(target.c_str());
    newStream();
    auto shortOne = startRecorder();
    publish(std::vector<FlvTag>(tags.begin(), tags.begin() + 6));
    stopRecorder(*shortOne, false);
    EXPECT_FALSE(testsupport::probeFile(target).packetsOf("video").empty());
}

// Streams whose sequence header holds no AVCDecoderConfigurationRecord (ffmpeg's FLV output without a
// global header sends 17 00 00 00 00): the parameter sets come in the key frames, in a later sequence
// header, or never, which a WARN says once.
TEST_F(MP4FileConsumerTest, AStreamWithoutARecordInItsSequenceHeaderIsRecordedFromItsFirstParameterSets) {
    // ffmpeg's tee output: each key frame carries its SPS and PPS behind start codes.
    const std::string inBand = folder.file("inband.flv");
    std::string ignored;
    ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                       "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=44100", "-t", "2", "-pix_fmt", "yuv420p", "-c:v",
                                       "libx264", "-g", "10", "-c:a", "aac", "-map", "0:v", "-map", "1:a", "-f", "tee",
                                       "[f=flv]" + inBand},
                                      ignored),
              0);
    const std::vector<FlvTag> inBandTags = readFlvTags(inBand);
    // A plain stream whose sequence header is emptied, and sent whole before its third key frame or never.
    const std::string plain = makeFlv(folder.path(), "plain.flv", 0, 2);
    ASSERT_FALSE(plain.empty());
    const std::vector<FlvTag> plainTags = readFlvTags(plain);
    auto emptied = [&](bool wholeLater) {
        std::vector<FlvTag> tags;
        FlvTag whole;
        int keyFrames = 0;
        for (const FlvTag& tag : plainTags) {
            const bool video = tag.type == 9 && tag.body.size() > 1;
            if (video && tag.body[1] == 0) {
                whole = tag;
                FlvTag empty = tag;
                empty.body = {0x17, 0x00, 0x00, 0x00, 0x00};
                tags.push_back(empty);
                continue;
            }
            if (video && tag.body[0] >> 4 == 1 && ++keyFrames == 3 && wholeLater) tags.push_back(whole);
            tags.push_back(tag);
        }
        return tags;
    };
    const struct {
        const char* name;
        std::vector<FlvTag> tags;
        std::string source;
        size_t firstFrame;  // of the source's pictures, the first recorded; SIZE_MAX: none
    } cases[] = {
        {"sets in the key frames", inBandTags, inBand, 0},
        {"sets in a later sequence header", emptied(true), plain, 20},
        {"no sets at all", emptied(false), plain, SIZE_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(target.c_str());
        recordId = index->addRecord(recordId, "live", "ch1", target, {}, false).value_or("");
        newStream();
        testsupport::LogCapture log;
        auto recorder = startRecorder();
        publish(c.tags);
        stopRecorder(*recorder, false);
        const std::string warning = "carries no SPS and PPS and the stream has sent no AVC sequence header that does";
        const std::string text = log.text();
        const size_t warned = text.find(warning);
        EXPECT_EQ(warned != std::string::npos, c.firstFrame != 0) << text;
        if (warned != std::string::npos) {
            EXPECT_EQ(text.find(warning, warned + 1), std::string::npos) << "said once";
        }
        if (c.firstFrame == SIZE_MAX) {
            EXPECT_FALSE(exists(target));
            EXPECT_EQ(status(), "5");
            continue;
        }
        EXPECT_EQ(status(), "1");
        const std::vector<ProbedPacket> source = testsupport::probeFile(c.source).packetsOf("video");
        const ProbedFile recorded = testsupport::probeFile(target);
        const std::vector<ProbedPacket> video = recorded.packetsOf("video");
        ASSERT_EQ(video.size(), source.size() - c.firstFrame);
        EXPECT_TRUE(video[0].key);
        EXPECT_FALSE(recorded.packetsOf("audio").empty());
        EXPECT_NEAR(recorded.duration, 2.0 * double(video.size()) / double(source.size()), 0.15);
        std::string errors;
        EXPECT_EQ(0, mp4test::runProgram({"ffmpeg", "-v", "error", "-xerror", "-i", target, "-f", "null", "-"},
                                         folder.path(), nullptr, &errors));
        EXPECT_EQ(errors, "");
    }
}

TEST_F(MP4FileConsumerTest, AudioOnlyStreamRecordsEveryFrameVideoOfAnotherCodecIsSaidAndMp3RecordsNothing) {
    const std::string source = makeTestAudioFlv(folder.path(), 1);
    ASSERT_FALSE(source.empty());
    auto recorder = startRecorder();
    publish(readFlvTags(source));
    stopRecorder(*recorder, false);
    const ProbedFile recorded = testsupport::probeFile(target);
    ASSERT_EQ(recorded.streams.size(), 1u);
    EXPECT_EQ(hashesOf(recorded.packets), hashesOf(testsupport::probeFile(source).packets));
    EXPECT_EQ(status(), "1");

    // Video of another codec (Sorenson H.263) beside the sound: said once, the sound alone recorded.
    ::unlink(target.c_str());
    recordId = index->addRecord(recordId, "live", "ch1", target, {}, false).value_or("");
    newStream();
    {
        testsupport::LogCapture log;
        auto withVideo = startRecorder();
        const std::vector<FlvTag> tags = readFlvTags(source);
        for (size_t i = 0; i < tags.size(); ++i) {
            stream->pushMessage(videoMessage({uint8_t(i % 10 == 0 ? 0x12 : 0x22), 0x00, 0x84}, tags[i].timestamp).get());
            stream->pushMessage(messageOf(tags[i]).get());
        }
        stopRecorder(*withVideo, false);
        const std::string warning = "(FLV codec 2) cannot be recorded, MP4 recordings take H.264 only";
        const std::string text = log.text();
        ASSERT_NE(text.find(warning), std::string::npos) << text;
        EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "said once";
        const ProbedFile soundOnly = testsupport::probeFile(target);
        ASSERT_EQ(soundOnly.streams.size(), 1u);
        EXPECT_EQ(hashesOf(soundOnly.packets), hashesOf(testsupport::probeFile(source).packets));
    }

    // MP3 frames have no AudioSpecificConfig: nothing is recorded, and the record of no file is closed as
    // removed rather than left open for a file that never comes.
    ::unlink(target.c_str());
    recordId = index->addRecord(recordId, "live", "ch1", target, {}, false).value_or("");
    newStream();
    auto mp3 = startRecorder();
    for (int i = 0; i < 20; ++i) stream->pushMessage(audioMessage({0x2F, 0xFF, 0xFB, 0x90, 0x00}, 26 * i).get());
    stopRecorder(*mp3, false);
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(segmentsLeft());
    EXPECT_EQ(status(), "5");
}

TEST_F(MP4FileConsumerTest, RecoveryRecorderThatNeverStartedMergesTheSegmentsOnDisk) {
    const std::string source = makeFlv(folder.path(), "r.flv", 0, 1, false);
    ASSERT_FALSE(source.empty());
    auto cutOff = startRecorder();
    publish(readFlvTags(source));
    stopRecorder(*cutOff, true);
    index->stopRecords(recordId, "live", "ch1");

    MP4FileConsumer recovered(*index);
    recovered.recordId = recordId;
    recovered.appName = "live";
    recovered.streamName = "ch1";
    recovered.filePath = target;
    recovered.stop();
    ASSERT_TRUE(eventually([&] { return recovered.isFinished(); }));
    EXPECT_EQ(status(), "1");
    EXPECT_EQ(testsupport::probeFile(target).packets.size(), testsupport::probeFile(source).packets.size());

    // A segment that cannot be written leaves nothing to merge: the record of no file is closed as removed.
    testsupport::writeWholeFile(folder.file("plain"), "");  // under a plain file no folder can be made
    target = folder.file("plain/x.mp4");
    recordId = index->addRecord("", "live", "ch1", target, {}, false).value_or("");
    newStream();
    auto nowhere = startRecorder();
    publish(readFlvTags(source));
    stopRecorder(*nowhere, false);
    EXPECT_EQ(status(), "5");
}

// A recorder whose disk stalls: each write waits at the gate while it is shut.
class StalledMp4Recorder : public MP4FileConsumer {
public:
    StalledMp4Recorder(RecordIndexManager& index, testsupport::Gate& disk) : MP4FileConsumer(index), disk_(disk) {}
    ~StalledMp4Recorder() override { disk_.open(); }  // a test that failed half-way still ends

protected:
    void beforeWrite() override { disk_.pass(); }

private:
    testsupport::Gate& disk_;
};

// While the disk stalls the queue stays within its bound and drops everything up to the next key frame
// that fits once the disk is back. The file lacks that stretch: its video jumps from the last frame
// before the gap to that key frame, and its audio goes on at once, early against the video from there.
TEST_F(MP4FileConsumerTest, AStalledDiskDropsUpToTheNextKeyFrameAndTheFileJumpsOverTheGap) {
    const std::string source = makeFlv(folder.path(), "stall.flv", 0, 4);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> tags = readFlvTags(source);
    testsupport::Gate disk;
    StalledMp4Recorder recorder(*index, disk);
    recorder.recordId = recordId;
    recorder.appName = "live";
    recorder.streamName = "ch1";
    recorder.filePath = target;
    // About the first second's bytes.
    int64_t bound = 0;
    for (const FlvTag& tag : tags) bound += tag.timestamp < 1000 ? int64_t(tag.body.size()) : 0;
    recorder.maxQueuedBytes = bound;
    recorder.setStream(stream.get());
    recorder.start();
    stream->subscribe(&recorder);

    // Up to 2.1 s while the disk stalls (a key frame every 0.4 s), the rest once it is back.
    testsupport::LogCapture log;
    const auto cut = std::find_if(tags.begin(), tags.end(), [](const FlvTag& tag) { return tag.timestamp >= 2100; });
    publish(std::vector<FlvTag>(tags.begin(), cut));
    EXPECT_LE(recorder.queuedBytes(), bound);
    EXPECT_GT(recorder.droppedTags(), 0);
    EXPECT_TRUE(log.contains("recording " + target + ": the disk does not keep up"));
    // The disk is back and keeps up: each message is written before the next comes.
    disk.open();
    for (auto tag = cut; tag != tags.end(); ++tag) {
        ASSERT_TRUE(eventually([&] { return recorder.queuedBytes() == 0; }));
        stream->pushMessage(messageOf(*tag).get());
    }
    stopRecorder(recorder, false);
    EXPECT_TRUE(log.contains("recording " + target + ": written again; "));
    EXPECT_EQ(status(), "1");

    const ProbedFile recorded = testsupport::probeFile(target);
    const ProbedFile published = testsupport::probeFile(source);
    const std::vector<ProbedPacket> video = recorded.packetsOf("video");
    const std::vector<ProbedPacket> sourceVideo = published.packetsOf("video");
    // The video: the source's first frames, then from a key frame after the cut on.
    size_t before = 0;
    while (before < video.size() && video[before].hash == sourceVideo[before].hash) ++before;
    ASSERT_GT(before, 0u);
    ASSERT_LT(before, video.size());
    const size_t resumed = sourceVideo.size() - (video.size() - before);
    EXPECT_EQ(resumed, 60u) << "the first key frame at or after 2.1 s";
    EXPECT_TRUE(sourceVideo[resumed].key);
    for (size_t i = before; i < video.size(); ++i) {
        ASSERT_EQ(video[i].hash, sourceVideo[resumed + i - before].hash) << i;
    }
    // Its times jump over the gap as the source's did.
    const auto videoMs = [](const ProbedFile& file, const ProbedPacket& packet) { return file.ms(packet, packet.dts); };
    const long long videoJump = videoMs(recorded, video[before]) - videoMs(recorded, video[before - 1]);
    EXPECT_EQ(videoJump, videoMs(published, sourceVideo[resumed]) - videoMs(published, sourceVideo[before - 1]));

    // The audio lacks about the same stretch, but its samples carry no times: it goes on straight after
    // the audio before the gap, so from the gap on it runs early against the video by about the gap.
    const std::vector<ProbedPacket> audio = recorded.packetsOf("audio");
    const std::vector<ProbedPacket> sourceAudio = published.packetsOf("audio");
    const std::vector<std::string> sourceHashes = hashesOf(sourceAudio);
    const auto sourceIndex = [&](const std::string& hash) {
        return size_t(std::find(sourceHashes.begin(), sourceHashes.end(), hash) - sourceHashes.begin());
    };
    const size_t first = sourceIndex(audio[0].hash);
    ASSERT_LT(first, sourceHashes.size());
    size_t audioBefore = 0;
    while (audioBefore < audio.size() && first + audioBefore < sourceHashes.size() &&
           audio[audioBefore].hash == sourceHashes[first + audioBefore]) {
        ++audioBefore;
    }
    ASSERT_LT(audioBefore, audio.size());
    const size_t audioResumed = sourceIndex(audio[audioBefore].hash);
    ASSERT_EQ(audio.size() - audioBefore, sourceHashes.size() - audioResumed) << "the audio after the gap, to its end";
    for (size_t i = audioBefore; i < audio.size(); ++i) {
        ASSERT_EQ(audio[i].hash, sourceHashes[audioResumed + i - audioBefore]) << i;
    }
    EXPECT_TRUE(strictlyRising(recorded, "audio"));
    const auto sourceMs = [&](size_t i) { return published.ms(sourceAudio[i], sourceAudio[i].dts); };
    const auto recordedMs = [&](size_t i) { return recorded.ms(audio[i], audio[i].dts); };
    EXPECT_EQ(recordedMs(audioBefore) - recordedMs(audioBefore - 1), recordedMs(1) - recordedMs(0)) << "no jump";
    const long long early =
        (sourceMs(audioResumed) - sourceMs(first)) - (recordedMs(audioBefore) - recordedMs(0));
    EXPECT_NEAR(early, videoJump, 70) << "within a video and an audio frame";
}

// A recording begun on a disk with no room, freed while the stream goes on: with no room for its dated
// folder, or with its folder there and no room for its sequence header's parameter sets (the only ones the
// stream sends: its key frames carry none). A first segment that cannot be opened waits for room and tries
// again at a key frame at most once a second; a segment that ends at its refused parameter sets tries the
// next one at each key frame, as after any refused write. Either way, once a try finds room, the recording
// goes on from that key frame with the parameter sets taken from the stream while the disk refused them,
// and no line blames the stream for sets it did send.
TEST_F(MP4FileConsumerTest, ARecordingBegunOnAFullDiskRecordsFromAKeyFrameOnceTheDiskHasRoom) {
    const std::string source = makeFlv(folder.path(), "full.flv", 0, 3);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> tags = readFlvTags(source);
    const struct {
        const char* name;
        bool folderThere;  // else the disk has no inode left for the folder
        std::string refusal;
        size_t firstFrame;  // of the source's pictures, the first recorded (a key frame every tenth, 40 ms apart)
    } cases[] = {
        {"no room for its folder", false,
         "ERROR recording of live/ch1: %s cannot be opened (No space left on device): the recording waits for room "
         "on its disk and begins at a key frame once it has some",
         50},  // the first key frame a second after the last try, at 2 s
        {"no room for its parameter sets", true,
         "ERROR MP4 recording %s: the disk refused a write (No space left on device); segment 1 ends on its last "
         "whole sample",
         30},  // the first key frame after the disk was freed, at 1.2 s
    };
    for (const auto& tried : cases) {
        SCOPED_TRACE(tried.name);
        newStream();
        testsupport::SmallDisk disk(folder.file(tried.folderThere ? "there" : "none"), 1 << 20, 16);
        if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
        const std::string file = folder.file(tried.folderThere ? "there" : "none") + "/2026/12/17/[live_ch1]_1.mp4";
        if (tried.folderThere) {
            std::filesystem::create_directories(std::filesystem::path(file).parent_path());
            ASSERT_TRUE(disk.fill());
        } else {
            ASSERT_TRUE(disk.useEveryInode());
        }
        recordId = index->addRecord("", "live", "ch1", file, {}, false).value_or("");
        platform::ManualClock clock;
        platform::ScopedClockOverride installed(clock);
        testsupport::LogCapture log;
        auto recorder = std::make_unique<MP4FileConsumer>(*index);
        recorder->recordId = recordId;
        recorder->appName = "live";
        recorder->streamName = "ch1";
        recorder->filePath = file;
        recorder->openInWriter();  // as recording control starts a recording
        recorder->setStream(stream.get());
        recorder->start();
        stream->subscribe(recorder.get());
        recorder->releaseWrites();
        auto publishUntil = [&](int32_t endMs) {
            std::vector<FlvTag> part;
            for (const FlvTag& tag : tags) {
                if (tag.timestamp >= endMs - 1000 && tag.timestamp < endMs) part.push_back(tag);
            }
            publish(part);
            ASSERT_TRUE(eventually([&] { return recorder->queuedBytes() == 0; }));
        };

        publishUntil(1000);  // the sequence headers and the first second
        disk.free();
        publishUntil(2000);  // key frames that come within a second of the last try
        clock.advanceMs(1000);
        publishUntil(3000);
        stopRecorder(*recorder, false);

        const std::string text = log.text();
        std::string refusal = tried.refusal;
        refusal.replace(refusal.find("%s"), 2, file);
        EXPECT_EQ(testsupport::occurrences(text, refusal), 1u) << text;
        EXPECT_EQ(testsupport::occurrences(text, "WARN recording " + file + ": the disk refused a write;"), 1u) << text;
        EXPECT_TRUE(log.contains("INFO recording " + file + ": written again; ")) << text;
        EXPECT_FALSE(log.contains("carries no SPS and PPS")) << text;
        EXPECT_FALSE(log.contains("nothing is recorded")) << text;
        EXPECT_EQ(status(), "1");
        // The source's pictures from that key frame on, each as it was.
        const std::vector<ProbedPacket> sourceVideo = testsupport::probeFile(source).packetsOf("video");
        const ProbedFile recorded = testsupport::probeFile(file);
        const std::vector<ProbedPacket> video = recorded.packetsOf("video");
        ASSERT_EQ(video.size(), sourceVideo.size() - tried.firstFrame);
        ASSERT_TRUE(sourceVideo[tried.firstFrame].key);
        EXPECT_EQ(hashesOf(video), hashesOf(std::vector<ProbedPacket>(
                                       sourceVideo.begin() + long(tried.firstFrame), sourceVideo.end())));
        EXPECT_FALSE(recorded.packetsOf("audio").empty());
        std::string errors;
        EXPECT_EQ(0, mp4test::runProgram({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"},
                                         folder.path(), nullptr, &errors));
        EXPECT_EQ(errors, "");
    }
}

}  // namespace
