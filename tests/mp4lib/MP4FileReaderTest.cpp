// The reader against files ffmpeg made (H.264 with and without B-frames, AAC): tracks, time scales,
// decoder configurations and every sample as ffprobe lists it. Then the copy that an appended
// recording makes of such a file through the two-pass writer, which ffmpeg must decode without a word.
#include "mp4lib/MP4File.h"
#include "mp4lib/MP4FileReader.h"
#include "mp4lib/MP4atom.h"

#include "tests/mp4lib/Mp4TestTools.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using mp4lib::ByteString;
using mp4lib::MP4File;
using mp4lib::MP4FileReader;
using mp4lib::MP4SampleInfo;
using mp4lib::TrackId;
using mp4lib::TrackKind;
using mp4test::ProbedPacket;
using testsupport::TempFolder;

// Groups the probed packets by stream index and keeps the order in which they were probed within
// each stream.
std::map<int, std::vector<ProbedPacket>> packetsByStream(const std::vector<ProbedPacket>& packets) {
    std::map<int, std::vector<ProbedPacket>> streams;
    for (const ProbedPacket& packet : packets) streams[packet.stream].push_back(packet);
    return streams;
}

// avcC as ffmpeg writes it begins with the configuration built from the first SPS and PPS.
ByteString avcConfigurationStart(const ByteString& sps, const ByteString& pps) {
    // This is the AVC decoder configuration record: version 1, the profile, compatibility and
    // level bytes from the SPS, then 0xFF (four-byte NAL lengths) and 0xE1 (one SPS). A two-byte
    // length and the SPS follow, then a PPS count of 1, a two-byte length and the PPS.
    ByteString bytes = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
    bytes.insert(bytes.end(), sps.begin(), sps.end());
    bytes.insert(bytes.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
    bytes.insert(bytes.end(), pps.begin(), pps.end());
    return bytes;
}

class FfmpegFile : public ::testing::TestWithParam<int> {
protected:
    // The test parameter is passed on to the ffmpeg source maker. The instantiation at the end
    // names it as a B-frame count (bf0, bf2).
    void SetUp() override { ASSERT_TRUE(mp4test::makeFfmpegMp4(source_, folder_.path(), GetParam(), 3.0)); }

    TempFolder folder_;
    // This initializer calls folder_.file, which depends on folder_ being declared first, because
    // members are initialized in declaration order.
    std::string source_ = folder_.file("source.mp4");
};

TEST_P(FfmpegFile, ReaderGivesWhatFfprobeLists) {
    MP4FileReader reader;
    ASSERT_TRUE(reader.Read(source_)) << reader.GetLastError();
    TrackId video = reader.FindFirstTrack(TrackKind::Video);
    TrackId audio = reader.FindFirstTrack(TrackKind::Audio);
    ASSERT_NE(mp4lib::kNoTrack, video);
    ASSERT_NE(mp4lib::kNoTrack, audio);
    EXPECT_EQ(mp4test::probeTimeScale(source_, folder_.path(), 0), reader.GetTrackTimeScale(video));
    EXPECT_EQ(44100u, reader.GetTrackTimeScale(audio));

    ByteString sps;
    ByteString pps;
    ASSERT_TRUE(reader.GetH264ParameterSets(video, &sps, &pps));
    // The low five bits of the first byte are the H.264 NAL unit type: 7 for an SPS and 8 for a
    // PPS.
    EXPECT_EQ(7, sps.at(0) & 0x1F);
    EXPECT_EQ(8, pps.at(0) & 0x1F);
    ByteString avcC = mp4test::probeExtradata(source_, folder_.path(), 0);
    ByteString start = avcConfigurationStart(sps, pps);
    ASSERT_GE(avcC.size(), start.size());
    // Only the prefix built from the first SPS and PPS is compared, because ffmpeg's avcC may
    // carry more bytes after it.
    EXPECT_EQ(start, ByteString(avcC.begin(), avcC.begin() + std::ptrdiff_t(start.size())));
    ByteString audioConfig;
    ASSERT_TRUE(reader.GetTrackESConfiguration(audio, &audioConfig));
    EXPECT_EQ(mp4test::probeExtradata(source_, folder_.path(), 1), audioConfig);
    // Each configuration getter must refuse a track of the wrong kind.
    EXPECT_FALSE(reader.GetTrackESConfiguration(video, &audioConfig));
    EXPECT_FALSE(reader.GetH264ParameterSets(audio, &sps, &pps));

    std::map<int, std::vector<ProbedPacket>> streams = packetsByStream(mp4test::probePackets(source_, folder_.path(), true));
    bool anyReordered = false;
    ByteString bytes;
    // ffprobe's stream 0 is compared with the reader's video track and stream 1 with its audio
    // track.
    for (auto [track, stream] : {std::make_pair(video, 0), std::make_pair(audio, 1)}) {
        const std::vector<ProbedPacket>& packets = streams[stream];
        ASSERT_EQ(packets.size(), reader.GetTrackNumberOfSamples(track));
        for (uint32_t id = 1; id <= packets.size(); ++id) {
            SCOPED_TRACE("track " + std::to_string(track) + " sample " + std::to_string(id));
            const ProbedPacket& packet = packets[id - 1];
            MP4SampleInfo info;
            ASSERT_TRUE(reader.GetSampleInfo(track, id, &info)) << reader.GetLastError();
            // The reader's sample time is the decode time. Adding the rendering offset gives the
            // presentation time.
            EXPECT_EQ(packet.dts, int64_t(info.time));
            EXPECT_EQ(packet.pts, int64_t(info.time) + info.renderingOffset);
            EXPECT_EQ(packet.size, info.size);
            EXPECT_EQ(packet.key, info.sync);
            ASSERT_TRUE(reader.ReadSample(track, id, &bytes)) << reader.GetLastError();
            EXPECT_EQ(mp4test::fileBytes(source_, packet.pos, packet.size), bytes);
            anyReordered = anyReordered || info.renderingOffset != 0;
        }
    }
    // Rendering offsets appear only in the source made with B-frames.
    EXPECT_EQ(GetParam() > 0, anyReordered);
    MP4SampleInfo info;
    // Id 0, an id one past the sample count, and an unknown track are all refused.
    EXPECT_FALSE(reader.GetSampleInfo(video, 0, &info));
    EXPECT_FALSE(reader.GetSampleInfo(video, reader.GetTrackNumberOfSamples(video) + 1, &info));
    EXPECT_FALSE(reader.ReadSample(7, 1, &bytes));
}

// Copies the file the way the merge of an appended recording does: the video samples and then the
// audio samples, tables first and bytes second, times in milliseconds, audio frames of 1024.
std::string copyThroughTwoPasses(MP4FileReader& reader, const std::string& target) {
    TrackId sourceVideo = reader.FindFirstTrack(TrackKind::Video);
    TrackId sourceAudio = reader.FindFirstTrack(TrackKind::Audio);
    MP4File file;
    ByteString sps, pps, audioConfig;
    // The set-up error joins both objects' errors, because either of them may be the one that
    // failed.
    if (!file.Create(target) || !reader.GetH264ParameterSets(sourceVideo, &sps, &pps) ||
        !reader.GetTrackESConfiguration(sourceAudio, &audioConfig)) {
        return "set-up: " + file.GetLastError() + reader.GetLastError();
    }
    TrackId video = file.AddH264VideoTrack(1000, 33, 160, 120, sps[1], sps[2], sps[3]);
    TrackId audio = file.AddAudioTrack(reader.GetTrackTimeScale(sourceAudio));
    if (!file.AddH264SequenceParameterSet(video, sps.data(), sps.size()) ||
        !file.AddH264PictureParameterSet(video, pps.data(), pps.size()) ||
        !file.SetTrackESConfiguration(audio, audioConfig.data(), audioConfig.size())) {
        return file.GetLastError();
    }
    file.SetVideoProfileLevel(0x7F);
    file.SetAudioProfileLevel(2);
    ByteString bytes;
    // Pass 0 writes only the sample tables. Pass 1 then writes the sample bytes in the same track
    // and sample order.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto [from, to] : {std::make_pair(sourceVideo, video), std::make_pair(sourceAudio, audio)}) {
            for (uint32_t id = 1; id <= reader.GetTrackNumberOfSamples(from); ++id) {
                MP4SampleInfo info;
                if (!reader.GetSampleInfo(from, id, &info)) return reader.GetLastError();
                bool isVideo = to == video;
                // Video times and offsets are converted to milliseconds, while every audio sample
                // gets 1024 and no offset.
                int64_t time = isVideo ? reader.ConvertToMilliseconds(from, int64_t(info.time)) : 1024;
                int64_t offset = isVideo ? reader.ConvertToMilliseconds(from, info.renderingOffset) : 0;
                bool done = pass == 0 ? file.WriteSampleTables(to, info.size, time, offset, info.sync)
                                      : reader.ReadSample(from, id, &bytes) && file.WriteSampleData(to, bytes.data(), info.size);
                if (!done) return file.GetLastError() + reader.GetLastError();
            }
        }
        if (pass == 1) break;
        // The tables from pass 0 are finished and the chunk offsets reset before writing the media
        // data, so the offsets can be recorded anew while pass 1 writes the bytes.
        if (!file.FinishWrite() || !file.ResetChunkOffsets(video) || !file.ResetChunkOffsets(audio) || !file.BeginMdatWrite()) {
            return file.GetLastError();
        }
    }
    // The co64 atoms are looked up before the media data is finished so that they can be written
    // again with the offsets the data pass produced.
    mp4lib::MP4atom* videoOffsets = file.FindTrackAtom(video, "mdia.minf.stbl.co64");
    mp4lib::MP4atom* audioOffsets = file.FindTrackAtom(audio, "mdia.minf.stbl.co64");
    if (!file.FinishMdatWrite() || !file.RewriteAtom(audioOffsets) || !file.RewriteAtom(videoOffsets) || !file.Close()) {
        return file.GetLastError();
    }
    return "";
}

TEST_P(FfmpegFile, CopyThroughTheTwoPassWriterDecodesCleanly) {
    MP4FileReader reader;
    ASSERT_TRUE(reader.Read(source_)) << reader.GetLastError();
    std::string copy = folder_.file("copy.mp4");
    ASSERT_EQ("", copyThroughTwoPasses(reader, copy));
    // moov comes before mdat because the tables were written in the first pass.
    EXPECT_EQ((std::vector<std::string>{"ftyp", "moov", "mdat"}), mp4test::topLevelBoxes(copy));

    std::string out;
    std::string err;
    // With -xerror, any decode error makes ffmpeg fail. Decoding to the null muxer must also print
    // nothing on either stream.
    EXPECT_EQ(0, mp4test::runProgram({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", copy, "-f", "null", "-"},
                                     folder_.path(), &out, &err));
    EXPECT_EQ("", out + err);

    std::map<int, std::vector<ProbedPacket>> source = packetsByStream(mp4test::probePackets(source_, folder_.path(), true));
    std::map<int, std::vector<ProbedPacket>> copied = packetsByStream(mp4test::probePackets(copy, folder_.path(), false));
    int64_t sourceScale = reader.GetTrackTimeScale(reader.FindFirstTrack(TrackKind::Video));
    ASSERT_EQ(source[0].size(), copied[0].size());
    ASSERT_EQ(source[1].size(), copied[1].size());
    for (size_t i = 0; i < copied[0].size(); ++i) {
        SCOPED_TRACE("video frame " + std::to_string(i));
        if (i > 0) {
            EXPECT_LT(copied[0][i - 1].dts, copied[0][i].dts);
        }
        // The copy stores the composition offset in milliseconds. For example, a source offset of
        // 1024 ticks at a time scale of 12800 becomes 1024 * 1000 / 12800 = 80.
        EXPECT_EQ((source[0][i].pts - source[0][i].dts) * 1000 / sourceScale, copied[0][i].pts - copied[0][i].dts);
        EXPECT_EQ(source[0][i].key, copied[0][i].key);
        EXPECT_EQ(mp4test::fileBytes(source_, source[0][i].pos, source[0][i].size),
                  mp4test::fileBytes(copy, copied[0][i].pos, copied[0][i].size));
    }
    for (size_t i = 0; i < copied[1].size(); ++i) {
        // Each audio sample was written with 1024, so the third packet (i = 2) must decode at time
        // 2048.
        EXPECT_EQ(int64_t(i) * 1024, copied[1][i].dts);
        EXPECT_EQ(mp4test::fileBytes(source_, source[1][i].pos, source[1][i].size),
                  mp4test::fileBytes(copy, copied[1][i].pos, copied[1][i].size));
    }
}

INSTANTIATE_TEST_SUITE_P(BFrames, FfmpegFile, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& param) { return "bf" + std::to_string(param.param); });

}  // namespace
