// The muxer fed with real FLV media (H.264 with B-frames and AAC, made by ffmpeg), checked by ffprobe.
#include "outputs/ts/FlvTsMuxing.h"
#include "outputs/ts/TsPackets.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TsStreamCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace {

std::vector<TsChunk> muxFile(const std::string& flv, int64_t segmentMs) {
    FlvTsMuxing muxing("test", segmentMs);
    std::vector<TsChunk> chunks;
    for (const FlvTag& tag : readFlvTags(flv)) {
        for (TsChunk& chunk : muxing.push(tag.type, tag.timestamp, tag.body.data(), tag.body.size())) {
            chunks.push_back(std::move(chunk));
        }
    }
    return chunks;
}

void writeChunks(const std::vector<TsChunk>& chunks, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (const TsChunk& chunk : chunks) out.write(reinterpret_cast<const char*>(chunk.bytes->data()), chunk.size);
}

int pidOf(const uint8_t* packet) { return ((packet[1] & 0x1F) << 8) | packet[2]; }

TEST(TsMuxer, H264WithBFramesAndAacMakeAStreamFfprobeReadsWithoutFault) {
    testsupport::TempFolder folder;
    const std::string flv = makeTestFlv(folder.path(), 4, 25, true);
    ASSERT_FALSE(flv.empty());
    const std::vector<TsChunk> chunks = muxFile(flv, 1000);
    writeChunks(chunks, folder.file("out.ts"));
    const testsupport::TsProbe probe = testsupport::probeTs(folder.file("out.ts"));
    testsupport::expectSoundTs(probe, "muxed file", 90);
    // B-frames: some video packet is presented later than it is decoded.
    bool reordered = false;
    for (const auto& packet : probe.packetsOf("video")) reordered = reordered || packet.ptsMs > packet.dtsMs;
    EXPECT_TRUE(reordered);
    // Every frame of the file arrives (ffmpeg's own count of the FLV's packets).
    size_t flvMedia = 0;
    for (const FlvTag& tag : readFlvTags(flv)) flvMedia += (tag.type == 8 || tag.type == 9) && tag.body.size() > 2 && tag.body[1] == 1;
    EXPECT_NEAR(static_cast<double>(flvMedia), static_cast<double>(probe.packets.size()), 2.0);
}

TEST(TsMuxer, SegmentsBeginWithTablesAndAKeyFrameOnceTheyHoldTheSegmentLength) {
    testsupport::TempFolder folder;
    const std::string flv = makeTestFlv(folder.path(), 5, 12, true);  // a key frame every 480 ms
    ASSERT_FALSE(flv.empty());
    const std::vector<TsChunk> chunks = muxFile(flv, 1000);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks.front().startsSegment);
    uint32_t segments = 0;
    for (const TsChunk& chunk : chunks) {
        ASSERT_EQ(0, chunk.size % 188);
        if (!chunk.startsSegment) continue;
        ++segments;
        EXPECT_EQ(segments, chunk.segment);
        const uint8_t* bytes = chunk.bytes->data();
        EXPECT_EQ(tspackets::kPatPid, pidOf(bytes));
        EXPECT_EQ(tspackets::kPmtPid, pidOf(bytes + 188));
        EXPECT_EQ(0x44, pidOf(bytes + 376)) << "the video PID, first added";
        // The first video NAL units after the PES header: delimiter, SPS.
        const uint8_t* payload = bytes + 376 + 4 + 1 + bytes[376 + 4];
        ASSERT_EQ(0x000001E0u, (uint32_t{payload[0]} << 24) | (payload[1] << 16) | (payload[2] << 8) | payload[3]);
        const uint8_t* es = payload + 9 + payload[8];
        EXPECT_EQ(9, es[4] & 0x1F);
        EXPECT_EQ(7, es[10] & 0x1F);
        if (segments > 1) {
            // Cut at the first key frame at or after 1000 ms of media: 1440 ms (three GOPs of 480 ms).
            EXPECT_EQ(1440, chunk.previousSegmentMs);
        }
    }
    EXPECT_GE(segments, 3u);
}

TEST(TsMuxer, AudioOnlyCarriesThePcrOnTheAudioPidAndCutsAtAnyFrame) {
    testsupport::TempFolder folder;
    const std::string flv = makeTestAudioFlv(folder.path(), 3);
    ASSERT_FALSE(flv.empty());
    const std::vector<TsChunk> chunks = muxFile(flv, 1000);
    writeChunks(chunks, folder.file("a.ts"));
    const testsupport::TsProbe probe = testsupport::probeTs(folder.file("a.ts"));
    EXPECT_EQ(0, probe.status) << probe.errorText;
    EXPECT_TRUE(probe.faults.empty());
    EXPECT_GT(probe.packetsOf("audio").size(), 100u);
    int cuts = 0;
    for (const TsChunk& chunk : chunks) {
        if (!chunk.startsSegment || chunk.segment == 1) continue;
        ++cuts;
        EXPECT_GE(chunk.previousSegmentMs, 1000);
        EXPECT_LT(chunk.previousSegmentMs, 1030);
    }
    EXPECT_EQ(2, cuts);
}

// The stream types the first PMT of the chunks lists, in its order.
std::vector<int> firstPmtStreamTypes(const std::vector<TsChunk>& chunks) {
    std::vector<uint8_t> bytes;
    for (const TsChunk& chunk : chunks) bytes.insert(bytes.end(), chunk.bytes->data(), chunk.bytes->data() + chunk.size);
    return testsupport::firstPmtStreamTypes(bytes.data(), bytes.size());
}

// Tracks whose configuration comes late or never: the first table still lists every track the stream
// has (waiting at most a second of media), and no frame is lost on the way.
TEST(TsMuxer, TheFirstProgramTableListsEveryTrackOfTheStream) {
    testsupport::TempFolder folder;
    const std::string both = makeTestFlv(folder.path(), 3, 25, true);
    ASSERT_FALSE(both.empty());
    std::vector<FlvTag> tags = readFlvTags(both);
    // The audio configuration after the first 10 video frames, as a publisher may send it.
    auto isAudioConfig = [](const FlvTag& tag) { return tag.type == 8 && tag.body.size() > 1 && tag.body[1] == 0; };
    const auto config = std::find_if(tags.begin(), tags.end(), isAudioConfig);
    ASSERT_NE(config, tags.end());
    const FlvTag audioConfig = *config;
    tags.erase(config);
    int videoFrames = 0;
    auto at = tags.begin();
    while (at != tags.end() && !(at->type == 9 && at->body[1] == 1 && ++videoFrames > 10)) ++at;
    tags.insert(at, audioConfig);

    struct Case {
        const char* name;
        std::vector<FlvTag> tags;
        std::vector<int> types;  // H.264 0x1B, ADTS AAC 0x0F
        int dropped;             // at most: audio ahead of the first key frame, or of its own configuration
    };
    const std::vector<FlvTag> bothTags = readFlvTags(both);
    testsupport::TempFolder videoFolder;
    const std::string videoOnly = makeTestFlv(videoFolder.path(), 3, 25, false);
    ASSERT_FALSE(videoOnly.empty());
    testsupport::TempFolder audioFolder;
    const std::string audioOnly = makeTestAudioFlv(audioFolder.path(), 3);
    ASSERT_FALSE(audioOnly.empty());
    for (const Case& test : {Case{"both from the start", bothTags, {0x1B, 0x0F}, 2},
                             Case{"audio configured late", tags, {0x1B, 0x0F}, 20},
                             Case{"video alone", readFlvTags(videoOnly), {0x1B}, 0},
                             Case{"audio alone", readFlvTags(audioOnly), {0x0F}, 0}}) {
        SCOPED_TRACE(test.name);
        FlvTsMuxing muxing("test", 1000);
        std::vector<TsChunk> chunks;
        size_t frames = 0;
        for (const FlvTag& tag : test.tags) {
            frames += (tag.type == 8 || tag.type == 9) && tag.body.size() > 2 && tag.body[1] == 1;
            for (TsChunk& chunk : muxing.push(tag.type, tag.timestamp, tag.body.data(), tag.body.size())) {
                chunks.push_back(std::move(chunk));
            }
        }
        EXPECT_EQ(test.types, firstPmtStreamTypes(chunks));
        writeChunks(chunks, folder.file("out.ts"));
        const testsupport::TsProbe probe = testsupport::probeTs(folder.file("out.ts"));
        EXPECT_EQ(0, probe.status) << probe.errorText;
        EXPECT_LE(probe.packets.size(), frames);
        EXPECT_GE(probe.packets.size() + static_cast<size_t>(test.dropped), frames);
    }
}

TEST(TsMuxer, AnAudioFirstStreamMovesThePcrToTheVideoAndAdvancesThePmtVersion) {
    TsMuxer muxer(10000);
    const uint8_t config[2] = {0x12, 0x10};
    const uint8_t adts[9] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x3F, 0xFC, 1, 2};
    ASSERT_TRUE(muxer.writeAudio(adts, sizeof(adts), 0, config).bytes);
    EXPECT_EQ(0x44, muxer.audioPid());
    EXPECT_EQ(0x44, muxer.pcrPid());
    const uint8_t version = muxer.pmtVersion();
    const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    EXPECT_FALSE(muxer.writeVideo(unit, sizeof(unit), 40, 0, false).bytes) << "no start before a key frame";
    ASSERT_TRUE(muxer.writeVideo(unit, sizeof(unit), 80, 0, true).bytes);
    EXPECT_EQ(0x45, muxer.videoPid());
    EXPECT_EQ(0x45, muxer.pcrPid());
    EXPECT_EQ((version + 1) % 32, muxer.pmtVersion());
}

}  // namespace
