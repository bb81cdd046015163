// The two-pass writer against ffprobe: a synthetic sample table goes in, and ffprobe must list exactly
// those packets (position, size, times, key flags) with the sample's own bytes at each position.
#include "mp4lib/MP4File.h"
#include "mp4lib/MP4FileReader.h"
#include "mp4lib/MP4atom.h"

#include "tests/mp4lib/Mp4TestTools.h"
#include "tests/mp4lib/Mp4WritePlan.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using mp4lib::ByteString;
using mp4lib::MP4File;
using mp4lib::TrackKind;
using mp4test::PlannedSample;
using mp4test::ProbedPacket;
using testsupport::TempFolder;

constexpr uint32_t kAudioFrame = 1024;

// What ffprobe should report for one sample: times in the stream's time base (1/1000 for video,
// 1/44100 for audio, so the tables' own units).
struct ExpectedPacket {
    size_t planIndex;
    int64_t dts;
    int64_t pts;
    uint32_t size;
    bool key;
};

// 2.5 s of video at about 30 frames a second with B-frame reordering (I and P frames carry a
// composition offset, B frames none), a key frame a second and steps of 33 and 34 ms, interleaved by
// time with about 2.5 s of AAC frames. The video starts at 1000 ms, as a recorded stream would.
std::vector<PlannedSample> syntheticPlan(bool withVideo, bool withAudio) {
    std::vector<PlannedSample> plan;
    const int videoFrames = 75;
    const int audioFrames = 108;
    int video = withVideo ? 0 : videoFrames;
    int audio = withAudio ? 0 : audioFrames;
    while (video < videoFrames || audio < audioFrames) {
        int64_t videoMs = video * 100 / 3;
        int64_t audioMs = int64_t(audio) * kAudioFrame * 1000 / 44100;
        if (video < videoFrames && (audio >= audioFrames || videoMs <= audioMs)) {
            bool key = video % 30 == 0;
            int64_t offset = video % 3 == 0 ? 66 : 0;
            plan.push_back({TrackKind::Video, uint32_t(key ? 3000 + video : 200 + (video * 37) % 900), 1000 + videoMs,
                            offset, key});
            ++video;
        } else {
            plan.push_back({TrackKind::Audio, uint32_t(150 + (audio * 13) % 120), kAudioFrame, 0, true});
            ++audio;
        }
    }
    return plan;
}

// The packets the plan must give, per kind: video durations are the steps between decoding times.
std::map<TrackKind, std::vector<ExpectedPacket>> expectedPackets(const std::vector<PlannedSample>& plan) {
    std::map<TrackKind, std::vector<ExpectedPacket>> expected;
    int64_t firstVideoTime = -1;
    int64_t audioTime = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const PlannedSample& sample = plan[i];
        int64_t dts;
        if (sample.kind == TrackKind::Video) {
            if (firstVideoTime < 0) firstVideoTime = sample.time;
            dts = sample.time - firstVideoTime;
        } else {
            dts = audioTime;
            audioTime += sample.time;
        }
        expected[sample.kind].push_back({i, dts, dts + sample.renderingOffset, sample.size, sample.sync});
    }
    return expected;
}

struct SyntheticCase {
    const char* name;
    bool video;
    bool audio;
};

class SyntheticTable : public ::testing::TestWithParam<SyntheticCase> {};

TEST_P(SyntheticTable, FfprobeListsTheTableAndTheBytesAtEachPosition) {
    TempFolder folder;
    std::string path = folder.file("out.mp4");
    std::vector<PlannedSample> plan = syntheticPlan(GetParam().video, GetParam().audio);
    ASSERT_EQ("", mp4test::writeTwoPass(path, plan));

    EXPECT_EQ((std::vector<std::string>{"ftyp", "moov", "mdat"}), mp4test::topLevelBoxes(path));
    int tracks = int(GetParam().video) + int(GetParam().audio);
    EXPECT_EQ(tracks, mp4test::countSampleTableBoxes(path, "co64"));
    EXPECT_EQ(0, mp4test::countSampleTableBoxes(path, "stco"));
    EXPECT_EQ(GetParam().video ? 1 : 0, mp4test::countSampleTableBoxes(path, "ctts"));
    // ftyp: size 24, major brand mp42, minor version 0, compatible brands mp42 and isom.
    std::string ftyp("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);
    EXPECT_EQ(ByteString(ftyp.begin(), ftyp.end()), mp4test::fileBytes(path, 0, 24));

    std::map<TrackKind, std::vector<ExpectedPacket>> expected = expectedPackets(plan);
    std::map<int, std::vector<ProbedPacket>> probed;
    for (const ProbedPacket& packet : mp4test::probePackets(path, folder.path(), false)) probed[packet.stream].push_back(packet);
    ASSERT_EQ(size_t(tracks), probed.size());
    int stream = 0;
    for (TrackKind kind : {TrackKind::Video, TrackKind::Audio}) {
        if (expected.count(kind) == 0) continue;
        const std::vector<ExpectedPacket>& want = expected[kind];
        const std::vector<ProbedPacket>& got = probed[stream++];
        ASSERT_EQ(want.size(), got.size());
        // A chunk holds the samples of one second of track time: a sample that starts a second or more
        // after its chunk's first sample starts a new chunk. Inside a chunk the bytes run on; with two
        // tracks, the other track's chunk lies between two chunks of this one.
        int64_t timeScale = kind == TrackKind::Video ? 1000 : 44100;
        int64_t chunkStart = 0;
        for (size_t i = 1; i < want.size(); ++i) {
            bool newChunk = want[i].dts - chunkStart >= timeScale;
            if (newChunk) chunkStart = want[i].dts;
            bool runsOn = got[i].pos == got[i - 1].pos + got[i - 1].size;
            if (!newChunk || tracks == 2) {
                EXPECT_EQ(!newChunk, runsOn) << "sample " << i;
            }
        }
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("kind " + std::to_string(int(kind)) + " sample " + std::to_string(i));
            EXPECT_EQ(want[i].dts, got[i].dts);
            EXPECT_EQ(want[i].pts, got[i].pts);
            EXPECT_EQ(want[i].size, got[i].size);
            EXPECT_EQ(want[i].key, got[i].key);
            EXPECT_EQ(mp4test::sampleBytes(want[i].planIndex, plan[want[i].planIndex]),
                      mp4test::fileBytes(path, got[i].pos, got[i].size));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tracks, SyntheticTable,
                         ::testing::Values(SyntheticCase{"VideoAndAudio", true, true},
                                           SyntheticCase{"AudioOnly", false, true},
                                           SyntheticCase{"VideoOnly", true, false}),
                         [](const ::testing::TestParamInfo<SyntheticCase>& param) { return param.param.name; });

// Video durations: a sample lasts until the next one's decoding time, at least 1 ms; the last repeats
// the step before it, and a lone sample lasts the track's sample duration (33).
struct DurationCase {
    std::vector<int64_t> times;
    std::vector<uint64_t> fileTimes;
    uint64_t trackDuration;
};

TEST(MP4FileDurations, FollowTheNextDecodingTime) {
    const DurationCase cases[] = {
        {{1000, 1033, 1066}, {0, 33, 66}, 99},
        {{5000}, {0}, 33},
        {{0, 40}, {0, 40}, 80},
        {{0, 40, 20, 80}, {0, 40, 41, 80}, 119},  // backwards: 1 ms, then back on the given times
        {{7, 7, 7}, {0, 1, 2}, 3},                 // equal times still rise by 1 ms
    };
    for (const DurationCase& durationCase : cases) {
        TempFolder folder;
        std::vector<PlannedSample> plan;
        for (int64_t time : durationCase.times) plan.push_back({TrackKind::Video, 10, time, 0, true});
        ASSERT_EQ("", mp4test::writeTwoPass(folder.file("d.mp4"), plan));

        mp4lib::MP4FileReader reader;
        ASSERT_TRUE(reader.Read(folder.file("d.mp4"))) << reader.GetLastError();
        mp4lib::TrackId video = reader.FindFirstTrack(TrackKind::Video);
        ASSERT_EQ(durationCase.times.size(), reader.GetTrackNumberOfSamples(video));
        std::vector<uint64_t> times;
        for (uint32_t id = 1; id <= reader.GetTrackNumberOfSamples(video); ++id) {
            mp4lib::MP4SampleInfo info;
            ASSERT_TRUE(reader.GetSampleInfo(video, id, &info));
            times.push_back(info.time);
        }
        EXPECT_EQ(durationCase.fileTimes, times) << "first time " << durationCase.times[0];
        std::string err;
        std::string out;
        mp4test::runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=duration_ts", "-of", "default=nw=1:nk=1",
                             folder.file("d.mp4")},
                            folder.path(), &out, &err);
        EXPECT_EQ(std::to_string(durationCase.trackDuration) + "\n", out) << err;
    }
}

// The mdat header is chosen from the table pass alone: 8 bytes while header and samples fit a 32-bit
// size, else 16 bytes with the 64-bit size. No sample byte is written here.
TEST(MP4FileMdatHeader, SixtyFourBitSizeOnlyWhenTheTablePassNeedsIt) {
    struct Case {
        std::vector<uint32_t> sizes;
        ByteString header;
    };
    const uint32_t largest = 0xFFFFFFFFu - 8;  // with the 8-byte header, the largest 32-bit size
    const Case cases[] = {
        {{1000, 2000}, {0, 0, 0x0B, 0xC0, 'm', 'd', 'a', 't'}},
        {{largest - 5, 5}, {0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}},
        {{largest - 5, 6}, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x08}},
        {{3000000000u, 3000000000u}, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0x65, 0xA0, 0xBC, 0x10}},
    };
    for (const Case& headerCase : cases) {
        TempFolder folder;
        MP4File file;
        ASSERT_TRUE(file.Create(folder.file("big.mp4")));
        mp4lib::TrackId audio = file.AddAudioTrack(44100);
        for (uint32_t size : headerCase.sizes) ASSERT_TRUE(file.WriteSampleTables(audio, size, kAudioFrame, 0, true));
        ASSERT_TRUE(file.FinishWrite());
        ASSERT_TRUE(file.ResetChunkOffsets(audio));
        ASSERT_TRUE(file.BeginMdatWrite());
        ASSERT_TRUE(file.Close());
        std::vector<std::string> boxes = mp4test::topLevelBoxes(folder.file("big.mp4"));
        ASSERT_EQ((std::vector<std::string>{"ftyp", "moov", "mdat"}), boxes);
        std::string content = testsupport::readWholeFile(folder.file("big.mp4"));
        ByteString tail(content.end() - std::ptrdiff_t(headerCase.header.size()), content.end());
        EXPECT_EQ(headerCase.header, tail);
    }
}

// Every failure is a result with a reason; the process goes on.
TEST(MP4FileErrors, AreResultsWithAReason) {
    TempFolder folder;
    MP4File file;
    EXPECT_FALSE(file.Create(folder.file("missing/folder/x.mp4")));
    EXPECT_NE(std::string::npos, file.GetLastError().find("MP4Create")) << file.GetLastError();

    ASSERT_TRUE(file.Create(folder.file("x.mp4")));
    EXPECT_EQ(mp4lib::kNoTrack, file.AddH264VideoTrack(0, 33, 64, 64, 66, 0, 30));
    mp4lib::TrackId video = file.AddH264VideoTrack(1000, 33, 64, 64, 66, 0, 30);
    mp4lib::TrackId audio = file.AddAudioTrack(44100);
    EXPECT_FALSE(file.SetTrackESConfiguration(video, mp4test::kAudioSpecificConfig.data(), 2));
    EXPECT_FALSE(file.AddH264SequenceParameterSet(audio, mp4test::kSequenceParameterSet.data(), 4));
    EXPECT_FALSE(file.WriteSampleTables(7, 10, 0, 0, true));
    EXPECT_FALSE(file.WriteSampleTables(audio, 10, -1, 0, true));  // a negative audio duration
    EXPECT_FALSE(file.WriteSampleData(video, nullptr, 0));         // the data pass has not begun
    ASSERT_TRUE(file.WriteSampleTables(video, 10, 0, 0, true));
    ASSERT_TRUE(file.WriteSampleTables(video, 20, 33, 0, false));
    ASSERT_TRUE(file.WriteSampleTables(audio, 30, kAudioFrame, 0, true));
    ASSERT_TRUE(file.FinishWrite());
    EXPECT_EQ(mp4lib::kNoTrack, file.AddAudioTrack(48000));  // too late: the moov is written
    EXPECT_FALSE(file.WriteSampleTables(video, 10, 66, 0, true));
    mp4lib::MP4atom* videoOffsets = file.FindTrackAtom(video, "mdia.minf.stbl.co64");
    ASSERT_NE(nullptr, videoOffsets);
    EXPECT_EQ(nullptr, file.FindTrackAtom(video, "mdia.minf.stbl.stco"));
    ASSERT_TRUE(file.ResetChunkOffsets(video));
    ASSERT_TRUE(file.ResetChunkOffsets(mp4lib::kNoTrack));
    ASSERT_TRUE(file.BeginMdatWrite());
    ByteString bytes(30, 0xAB);
    EXPECT_FALSE(file.WriteSampleData(audio, bytes.data(), 30));  // its chunk offsets were not reset
    EXPECT_FALSE(file.WriteSampleData(video, bytes.data(), 11));  // the table pass said 10 bytes
    EXPECT_NE(std::string::npos, file.GetLastError().find("table pass entered 10")) << file.GetLastError();
    EXPECT_FALSE(file.WriteSampleData(video, nullptr, 10));
    EXPECT_NE(std::string::npos, file.GetLastError().find("no sample data"));
    ASSERT_TRUE(file.WriteSampleData(video, bytes.data(), 10));
    // The second video and the audio sample never come: the data pass ended short.
    EXPECT_FALSE(file.FinishMdatWrite());
    EXPECT_NE(std::string::npos, file.GetLastError().find("wrote 1 of 2 samples")) << file.GetLastError();
    EXPECT_FALSE(file.RewriteAtom(videoOffsets));
    EXPECT_TRUE(file.RewriteAtom(nullptr));
    EXPECT_TRUE(file.Close());
}

}  // namespace
