// The merge of MP4 recording segments, fed with segment files written by the test around real H.264 and
// AAC frames that ffmpeg made, and checked with ffprobe.
#include "recording/MP4SegmentMerge.h"

#include "common/Md5.h"
#include "tests/mp4lib/Mp4TestTools.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;
using Bytes = std::vector<uint8_t>;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Real frames of a short ffmpeg recording: parameter sets without start codes, key frames and other
// frames (NAL units with 4-byte lengths), raw AAC frames.
struct Media {
    Bytes sps, pps, audioConfig;
    std::vector<Bytes> keyFrames, frames, audio;
};

Media loadMedia(const std::string& folder) {
    const std::string path = folder + "source.flv";
    std::string ignored;
    EXPECT_EQ(0, testsupport::runProgram({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                          "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=44100", "-t", "1", "-pix_fmt", "yuv420p",
                                          "-c:v", "libx264", "-bf", "0", "-g", "5", "-c:a", "aac", "-f", "flv", "-y", path},
                                         ignored));
    Media media;
    for (const FlvTag& tag : readFlvTags(path)) {
        const Bytes& body = tag.body;
        if (tag.type == 9 && body.size() > 16 && body[1] == 0) {
            const size_t spsLength = size_t(body[11]) << 8 | body[12];
            const size_t ppsAt = 13 + spsLength + 1;
            media.sps.assign(body.begin() + 13, body.begin() + 13 + long(spsLength));
            media.pps.assign(body.begin() + long(ppsAt) + 2, body.begin() + long(ppsAt) + 2 + (body[ppsAt] << 8 | body[ppsAt + 1]));
        } else if (tag.type == 9 && body.size() > 5 && body[1] == 1) {
            (body[0] >> 4 == 1 ? media.keyFrames : media.frames).emplace_back(body.begin() + 5, body.end());
        } else if (tag.type == 8 && body.size() > 2) {
            (body[1] == 0 ? media.audioConfig : media.audio.emplace_back()) = Bytes(body.begin() + 2, body.end());
        }
    }
    return media;
}

// As ffprobe's -show_data_hash MD5 writes it.
std::string md5Of(const Bytes& bytes) {
    Md5Context context;
    context.init();
    context.update(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()));
    context.finalize();
    static const char kHex[] = "0123456789abcdef";
    std::string text = "MD5:";
    for (int i = 0; i < 16; ++i) text += {kHex[context.digest()[i] >> 4], kHex[context.digest()[i] & 15]};
    return text;
}

struct Sample {
    bool video = true;
    bool key = false;
    int64_t pts = 0;
    int64_t dts = 0;
    const Bytes* bytes = nullptr;
};

class MP4SegmentMergeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static testsupport::TempFolder sourceFolder;
        media = loadMedia(sourceFolder.file(""));
    }
    void SetUp() override {
        ASSERT_FALSE(media.sps.empty() || media.keyFrames.empty() || media.frames.size() < 4 || media.audio.size() < 4);
    }

    Sample key(int64_t time, int64_t pts = -1) const { return {true, true, pts < 0 ? time : pts, time, &media.keyFrames[0]}; }
    Sample frame(int64_t time, size_t which = 0, int64_t pts = -1) const {
        return {true, false, pts < 0 ? time : pts, time, &media.frames[which]};
    }
    Sample audio(size_t which) const { return {false, true, 1024, 1024, &media.audio[which]}; }

    // Writes segment `number` of the target: its box and data files from the samples (the data file
    // `shortBy` bytes short, the last box line without its newline when `torn`), its conf file.
    void writeSegment(int number, const std::vector<Sample>& samples, bool videoConf = true, bool audioConf = true,
                      size_t shortBy = 0, bool torn = false) {
        std::string box;
        std::string data;
        for (const Sample& sample : samples) {
            const uint32_t size = uint32_t(sample.bytes->size());
            box += sample.video ? formatVideoBoxLine(sample.key, size, sample.pts, sample.dts) : formatAudioBoxLine(size);
            data.append(sample.bytes->begin(), sample.bytes->end());
        }
        if (torn) box.pop_back();
        data.resize(data.size() - shortBy);
        std::string conf;
        const auto record = [&](const char* tag, const Bytes& payload, bool startCode) {
            Bytes stored = startCode ? Bytes{0, 0, 0, 1} : Bytes();
            stored.insert(stored.end(), payload.begin(), payload.end());
            const Bytes bytes = confRecord(tag, stored.data(), stored.size());
            conf.append(bytes.begin(), bytes.end());
        };
        if (videoConf) record("sps=", media.sps, true), record("pps=", media.pps, true);
        if (audioConf) record("aac=", media.audioConfig, false);
        const MP4SegmentPaths paths = segmentPaths(target, number);
        writeWholeFile(paths.box, box);
        writeWholeFile(paths.data, data);
        writeWholeFile(paths.conf, conf);
    }
    // Adds a record to the conf file of segment `number`.
    void appendConf(int number, const Bytes& record) {
        const std::string path = segmentPaths(target, number).conf;
        writeWholeFile(path, readWholeFile(path) + std::string(record.begin(), record.end()));
    }
    MP4SegmentMerge::Result merge() {
        MP4SegmentMerge merger(target);
        return merger.run();
    }
    bool segmentOnDisk(int number) const {
        const MP4SegmentPaths paths = segmentPaths(target, number);
        return exists(paths.box) && exists(paths.data) && exists(paths.conf);
    }
    // The video packets' decoding times, or "pts-dts" differences, in ms.
    std::vector<long long> videoTimes(const testsupport::ProbedFile& probed, bool offsets = false) const {
        std::vector<long long> times;
        const int stream = probed.streamOf("video");
        for (const testsupport::ProbedPacket& packet : probed.packetsOf("video")) {
            const long long dts = probed.ms(packet, packet.dts);
            times.push_back(offsets ? probed.ms(packet, packet.pts) - dts : dts);
        }
        EXPECT_GE(stream, 0);
        return times;
    }

    static Media media;
    testsupport::TempFolder folder;
    const std::string target = folder.file("[live_ch]_20240101.mp4");
};

Media MP4SegmentMergeTest::media;

TEST_F(MP4SegmentMergeTest, OneSegmentBecomesAMoovFirstFileStartingAtZeroWithEachFrameLastingToTheNext) {
    writeSegment(1, {key(1000), audio(0), frame(1033, 0), audio(1), frame(1066, 1), audio(2)});
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    EXPECT_EQ(testsupport::boxOrder(target), "ftyp moov mdat");
    EXPECT_EQ(mp4test::countSampleTableBoxes(target, "co64"), 2);
    EXPECT_EQ(mp4test::countSampleTableBoxes(target, "stco"), 0);
    EXPECT_FALSE(segmentOnDisk(1) || exists(segmentPaths(target, 1).data) || exists(target + "-new"));

    const testsupport::ProbedFile probed = testsupport::probeFile(target);
    EXPECT_EQ(videoTimes(probed), (std::vector<long long>{0, 33, 66}));
    EXPECT_NEAR(probed.duration, 0.099, 0.0015) << "the last frame repeats the step before it";
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[0].hash, md5Of(media.keyFrames[0]));
    EXPECT_EQ(video[2].hash, md5Of(media.frames[1]));
    EXPECT_TRUE(video[0].key);
    EXPECT_FALSE(video[1].key);
    const std::vector<testsupport::ProbedPacket> sound = probed.packetsOf("audio");
    ASSERT_EQ(sound.size(), 3u);
    EXPECT_EQ(probed.streams[size_t(probed.streamOf("audio"))].timeBaseDen, 44100);
    for (size_t i = 0; i < sound.size(); ++i) {
        EXPECT_EQ(sound[i].dts, int64_t(1024 * i));
        EXPECT_EQ(sound[i].hash, md5Of(media.audio[i]));
    }
}

TEST_F(MP4SegmentMergeTest, LaterSegmentsContinueTheTimelineAndKeepCompositionOffsets) {
    // B-frame order: the key frame is shown 80 ms after it is decoded, the next frame 40 ms before.
    writeSegment(1, {key(0, 80), frame(40, 0, 160), frame(80, 1, 120)});
    writeSegment(2, {key(0), frame(40, 0)});  // restarts at 0
    writeSegment(3, {key(500), frame(540, 0), frame(520, 1), frame(560, 2)});  // a time going backwards
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    const testsupport::ProbedFile probed = testsupport::probeFile(target);
    // Each segment follows the frames of the one before one step later, in decoding order and in
    // presentation order (the first segment's frame decoded at 40 is shown at 160, so the second
    // segment's key frame is shown, and decoded, at 200); a time going backwards gets the shortest step,
    // so decoding times always rise.
    EXPECT_EQ(videoTimes(probed), (std::vector<long long>{0, 40, 80, 200, 240, 280, 320, 321, 340}));
    EXPECT_EQ(videoTimes(probed, true), (std::vector<long long>{80, 120, 40, 0, 0, 0, 0, 0, 0}));
    for (int number : {1, 2, 3}) EXPECT_FALSE(exists(segmentPaths(target, number).data)) << number;
}

TEST_F(MP4SegmentMergeTest, AudioOnlySegmentsAndVideoWithoutParameterSetsGiveOneAudioTrack) {
    writeSegment(1, {audio(0), audio(1)}, false, true);
    writeSegment(2, {key(0), audio(2), frame(40, 0), audio(3)}, false, false);  // its configurations are lost
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    const testsupport::ProbedFile probed = testsupport::probeFile(target);
    ASSERT_EQ(probed.streams.size(), 1u);
    EXPECT_EQ(probed.streams[0].codecType, "audio");
    ASSERT_EQ(probed.packets.size(), 4u);
    EXPECT_EQ(probed.packets[3].dts, 3 * 1024);
    EXPECT_EQ(probed.packets[3].hash, md5Of(media.audio[3]));
    EXPECT_EQ(mp4test::countSampleTableBoxes(target, "co64"), 1);
}

// A segment the recording went on in after the disk refused writes starts its distance (on the
// publisher's clock, from its "gap=" record) after the last sample of its kind before: a key frame after
// the last picture, an audio frame after the last sound of a recording without video; the sound before
// lasts until then. A record without a usable distance joins the segment as an appended one.
TEST_F(MP4SegmentMergeTest, ASegmentGoingOnAfterAGapStartsTheDistanceItsRecordGivesAfterTheSampleBefore) {
    struct Case {
        const char* what;
        bool video;
        Bytes record;
        std::vector<long long> videoMs;  // the pictures' decoding times in the file (with `video`)
        std::vector<long long> audioMs;  // the sound's
    };
    const Bytes oneByte = confRecord(kContinuationTag, Bytes{1}.data(), 1);
    const Case cases[] = {
        {"pictures and sound", true, continuationRecord(5000), {0, 40, 5040, 5080}, {0, 23, 5040, 5063}},
        // The last sound before starts at 2048 of 44100 (46 ms).
        {"sound alone", false, continuationRecord(4000), {}, {0, 23, 46, 4046, 4069}},
        {"an older record without its distance", false, oneByte, {}, {0, 23, 46, 70, 93}},
        {"a distance backwards", false, continuationRecord(-3000), {}, {0, 23, 46, 70, 93}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.video) {
            writeSegment(1, {key(1000), audio(0), frame(1040, 0), audio(1)});
            writeSegment(2, {key(6040), audio(2), frame(6080, 1), audio(3)});
        } else {
            writeSegment(1, {audio(0), audio(1), audio(2)}, false, true);
            writeSegment(2, {audio(3), audio(0)}, false, true);
        }
        appendConf(2, c.record);
        ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
        const testsupport::ProbedFile probed = testsupport::probeFile(target);
        if (c.video) {
            EXPECT_EQ(videoTimes(probed), c.videoMs);
        }
        EXPECT_EQ(probed.packetsOf("video").empty(), !c.video);
        std::vector<long long> audioMs;
        for (const testsupport::ProbedPacket& packet : probed.packetsOf("audio")) audioMs.push_back(probed.ms(packet, packet.dts));
        EXPECT_EQ(audioMs, c.audioMs);
        std::remove(target.c_str());
    }
}

TEST_F(MP4SegmentMergeTest, TornBoxLineAndShortDataEndTheSegmentAtTheSameSampleInBothPasses) {
    writeSegment(1, {key(0), audio(0), frame(40, 0), audio(1), frame(80, 1)}, true, true, 0, true);
    writeSegment(2, {key(0), frame(40, 0), audio(2), frame(80, 1)}, true, true, media.frames[1].size() / 2);
    writeSegment(3, {key(0)}, true, true, media.keyFrames[0].size() - 10);  // 24 bytes or less of data
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    const testsupport::ProbedFile probed = testsupport::probeFile(target);
    EXPECT_EQ(probed.packetsOf("video").size(), 4u);
    EXPECT_EQ(probed.packetsOf("audio").size(), 3u);
    EXPECT_EQ(videoTimes(probed), (std::vector<long long>{0, 40, 80, 120}));
    std::string errors;
    EXPECT_EQ(0, mp4test::runProgram({"ffmpeg", "-v", "error", "-xerror", "-i", target, "-f", "null", "-"},
                                     folder.file(""), nullptr, &errors));
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(exists(segmentPaths(target, 3).data) || exists(segmentPaths(target, 3).box));
}

TEST_F(MP4SegmentMergeTest, AppendedTargetComesFirstAndTheSegmentsContinueAfterItsLastFrame) {
    writeSegment(1, {key(100), audio(0), frame(140, 0, 180), audio(1)});
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    writeSegment(2, {key(0), audio(2), frame(40, 1), audio(3)});
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    const testsupport::ProbedFile probed = testsupport::probeFile(target);
    EXPECT_EQ(videoTimes(probed), (std::vector<long long>{0, 40, 120, 160})) << "after the frame shown at 80";
    EXPECT_EQ(videoTimes(probed, true), (std::vector<long long>{0, 40, 0, 0}));
    const std::vector<testsupport::ProbedPacket> video = probed.packetsOf("video");
    ASSERT_EQ(video.size(), 4u);
    EXPECT_EQ(video[1].hash, md5Of(media.frames[0]));
    EXPECT_EQ(video[3].hash, md5Of(media.frames[1]));
    const std::vector<testsupport::ProbedPacket> sound = probed.packetsOf("audio");
    ASSERT_EQ(sound.size(), 4u);
    for (size_t i = 0; i < sound.size(); ++i) EXPECT_EQ(sound[i].hash, md5Of(media.audio[i])) << i;
    EXPECT_EQ(testsupport::boxOrder(target), "ftyp moov mdat");
}

TEST_F(MP4SegmentMergeTest, TargetThatCannotBeCopiedIsMovedAsideAndATinyOneReplaced) {
    struct Case {
        std::string old;
        bool keptAside;
    };
    const Case cases[] = {
        {std::string(24, 'x'), false},          // 24 bytes or less: nothing to keep
        {std::string(300, 'x'), true},          // no MP4
        {std::string(3, 'x'), false},
    };
    for (const Case& c : cases) {
        writeWholeFile(target, c.old);
        ::unlink((target + ".bak").c_str());
        writeSegment(1, {key(0), audio(0)});
        ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
        EXPECT_EQ(testsupport::probeFile(target).packets.size(), 2u);
        EXPECT_EQ(exists(target + ".bak"), c.keptAside);
        if (c.keptAside) {
            EXPECT_EQ(readWholeFile(target + ".bak"), c.old);
        }
    }
    // A second unreadable target does not replace the one kept aside before.
    writeWholeFile(target + ".bak", "kept");
    writeWholeFile(target, std::string(100, 'y'));
    writeSegment(1, {key(0)});
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    EXPECT_EQ(readWholeFile(target + ".bak"), "kept");
    EXPECT_EQ(readWholeFile(target + ".bak.1"), std::string(100, 'y'));
}

TEST_F(MP4SegmentMergeTest, FailuresLeaveTheTargetAndTheSegmentsAsTheyWere) {
    writeSegment(1, {key(0), audio(0), frame(40, 0)});
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    const std::string merged = readWholeFile(target);

    testsupport::LogCapture log;
    // The new file cannot be made.
    writeSegment(1, {key(0), frame(40, 1)});
    ::mkdir((target + "-new").c_str(), 0755);
    writeWholeFile(target + "-new/occupied", "x");
    EXPECT_EQ(merge(), MP4SegmentMerge::Result::Failed);
    EXPECT_TRUE(log.contains("create " + target + "-new error"));
    EXPECT_EQ(readWholeFile(target), merged);
    EXPECT_TRUE(segmentOnDisk(1));
    ::unlink((target + "-new/occupied").c_str());
    ::rmdir((target + "-new").c_str());

    // The library refuses a sample (a presentation time beyond any 32-bit offset) midway.
    writeSegment(2, {key(0), frame(40, 0, 40 + 3000000000LL)});
    EXPECT_EQ(merge(), MP4SegmentMerge::Result::Failed);
    EXPECT_TRUE(log.contains("rendering offset")) << log.text();
    // A failure other than want of room is the merge's own ERROR, as its caller does not try it again.
    EXPECT_TRUE(log.contains("ERROR MP4 merge of " + target + " failed at the tables")) << log.text();
    EXPECT_EQ(readWholeFile(target), merged);
    EXPECT_TRUE(segmentOnDisk(1) && segmentOnDisk(2));
    EXPECT_FALSE(exists(target + "-new")) << "the partial file is dropped";

    // Nothing to merge: an empty segment is cleared away, the target stays.
    ::unlink(segmentPaths(target, 1).data.c_str());
    ::unlink(segmentPaths(target, 2).data.c_str());
    writeWholeFile(segmentPaths(target, 2).data, "short");
    EXPECT_EQ(merge(), MP4SegmentMerge::Result::NoSegments);
    EXPECT_TRUE(log.contains("no file return"));
    EXPECT_FALSE(exists(segmentPaths(target, 2).box));
    EXPECT_EQ(readWholeFile(target), merged);
}

}  // namespace

// A merge that died after renaming its file over the target, before deleting its segments, leaves them
// and the list of merged segments: the next run deletes them and does not add their samples again. A list
// beside a "-new" file is from a merge that died before its rename, which the next run does afresh.
TEST_F(MP4SegmentMergeTest, AMergeInterruptedAfterItsRenameRecoversToOneCopy) {
    writeSegment(1, {key(0), audio(0), frame(40, 0), audio(1)});
    const MP4SegmentPaths paths = segmentPaths(target, 1);
    const std::string box = readWholeFile(paths.box), data = readWholeFile(paths.data), conf = readWholeFile(paths.conf);
    ASSERT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    EXPECT_FALSE(exists(MP4SegmentMerge::mergedListPath(target)));
    const std::string merged = readWholeFile(target);

    // What a crash after the rename leaves behind.
    writeWholeFile(paths.box, box);
    writeWholeFile(paths.data, data);
    writeWholeFile(paths.conf, conf);
    writeWholeFile(MP4SegmentMerge::mergedListPath(target), "1\n");
    EXPECT_EQ(merge(), MP4SegmentMerge::Result::NoSegments);
    EXPECT_EQ(readWholeFile(target), merged);
    EXPECT_FALSE(segmentOnDisk(1));
    EXPECT_FALSE(exists(MP4SegmentMerge::mergedListPath(target)));
    EXPECT_EQ(testsupport::probeFile(target).packets.size(), 4u);

    // What a crash before the rename leaves behind: the segment is merged after the target once.
    writeSegment(2, {key(0), audio(2)});
    writeWholeFile(target + "-new", "partial");
    writeWholeFile(MP4SegmentMerge::mergedListPath(target), "2\n");
    EXPECT_EQ(merge(), MP4SegmentMerge::Result::Merged);
    EXPECT_EQ(testsupport::probeFile(target).packets.size(), 6u);
    EXPECT_FALSE(exists(MP4SegmentMerge::mergedListPath(target)));
    EXPECT_FALSE(exists(target + "-new"));
}
