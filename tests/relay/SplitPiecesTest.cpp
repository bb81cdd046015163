// Split pieces of one file join into the file again: every packet once and in order, each piece decodable
// from its first key frame, and times that run on across a join the way the server joins pieces. The
// pieces are cut by one StartSplit job each as the media server asks for them, or one after another by
// the play-list job (splitPlayItemLive), whose joined pieces ffmpeg also decodes as one.
#include "tests/relay/MediaTestTools.h"
#include "tests/relay/RelayJobTools.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using relaytest::RunningTask;
using testsupport::ProbedFile;
using testsupport::ProbedPacket;

constexpr int kPieceSeconds = 2;
constexpr int kPieces = 4;  // 7 s of media: the last piece holds the last second

// 7 s of H.264 with two B-frames between references and a key frame every 1.2 s, so that no key frame
// falls on a piece boundary, and AAC, in Matroska (which stores presentation times only).
std::string bFramesMkv(const testsupport::TempFolder& folder) {
    const std::string path = folder.file("movie.mkv");
    const bool made = relaytest::runFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=7", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=7", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
         "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-x264-params", "bframes=2:b-adapt=0", "-pix_fmt",
         "yuv420p", "-c:a", "aac", "-shortest", path});
    return made ? path : "";
}

std::string splitJob(const std::string& source, int index) {
    return R"({"url":")" + source + R"(","subDir":".vsplit","format":"flv","index":)" + std::to_string(index) +
           R"(,"startTime":)" + std::to_string((index - 1) * kPieceSeconds) + R"(,"endTime":)" +
           std::to_string(index * kPieceSeconds) + R"(,"async":false})";
}

// What identifies a packet across the cut: a video key frame gains its parameter sets in a piece, so
// only its flag is compared; every other packet keeps its bytes.
std::vector<std::string> identities(const std::vector<ProbedPacket>& packets, bool video) {
    std::vector<std::string> out;
    for (const ProbedPacket& packet : packets) out.push_back(video && packet.key ? "key" : packet.hash);
    return out;
}

// The pieces at `paths`, in order, hold the packets of `source` once and in order and join as the server
// joins them.
void expectPiecesJoin(const std::string& source, const std::vector<std::string>& paths) {
    const ProbedFile original = testsupport::probeFile(source);
    std::vector<ProbedPacket> joinedVideo;
    std::vector<ProbedPacket> joinedAudio;
    long long offset = 0;                // what the server adds to the piece's times
    long long lastVideo = -1;
    long long lastAudio = -1;
    for (size_t index = 1; index <= paths.size(); ++index) {
        SCOPED_TRACE("piece " + std::to_string(index));
        const std::string& path = paths[index - 1];
        EXPECT_EQ(relaytest::decodeComplaints(path), "");
        const ProbedFile piece = testsupport::probeFile(path);
        EXPECT_EQ(relaytest::dtsProblems(piece), "");
        const std::vector<ProbedPacket> video = piece.packetsOf("video");
        const std::vector<ProbedPacket> audio = piece.packetsOf("audio");
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        EXPECT_TRUE(video.front().key);

        // A piece's audio and video keep the source's distance: one shift maps all its times to the
        // source's, the one of its first key frame.
        const std::vector<ProbedPacket> sourceVideo = original.packetsOf("video");
        const std::vector<ProbedPacket> sourceAudio = original.packetsOf("audio");
        ASSERT_LE(joinedVideo.size() + video.size(), sourceVideo.size());
        ASSERT_LE(joinedAudio.size() + audio.size(), sourceAudio.size());
        const ProbedPacket& sourceKey = sourceVideo[joinedVideo.size()];
        const long long shift = original.ms(sourceKey, sourceKey.pts) - piece.ms(video.front(), video.front().pts);
        for (size_t i = 0; i < video.size(); ++i) {
            const ProbedPacket& from = sourceVideo[joinedVideo.size() + i];
            EXPECT_EQ(piece.ms(video[i], video[i].pts) + shift, original.ms(from, from.pts)) << "video " << i;
        }
        for (size_t i = 0; i < audio.size(); ++i) {
            const ProbedPacket& from = sourceAudio[joinedAudio.size() + i];
            EXPECT_EQ(piece.ms(audio[i], audio[i].pts) + shift, original.ms(from, from.pts)) << "audio " << i;
        }

        // Joined as the server joins them: each piece after the latest time of the one before, + 5 ms.
        long long highest = 0;
        for (const ProbedPacket& packet : piece.packets) {
            const bool isVideo = piece.streams[packet.stream].codecType == "video";
            const long long joined = offset + piece.ms(packet, packet.dts);
            long long& last = isVideo ? lastVideo : lastAudio;
            if (isVideo) {
                EXPECT_GT(joined, last) << "video dts across the join";
            } else {
                EXPECT_GE(joined, last) << "audio dts across the join";
            }
            last = joined;
            highest = std::max(highest, piece.ms(packet, packet.dts));
        }
        offset += highest + 5;
        joinedVideo.insert(joinedVideo.end(), video.begin(), video.end());
        joinedAudio.insert(joinedAudio.end(), audio.begin(), audio.end());
    }
    EXPECT_EQ(identities(joinedVideo, true), identities(original.packetsOf("video"), true));
    EXPECT_EQ(identities(joinedAudio, false), identities(original.packetsOf("audio"), false));
}

TEST(SplitPiecesTest, PiecesOfAFileWithBFramesHoldEveryPacketOnceAndJoinInOrder) {
    testsupport::TempFolder folder;
    const std::string source = bFramesMkv(folder);
    ASSERT_FALSE(source.empty());
    {
        std::vector<std::unique_ptr<RunningTask>> jobs;
        for (int index = 1; index <= kPieces; ++index) {
            jobs.push_back(std::make_unique<RunningTask>(TransferTaskType::StartSplit, splitJob(source, index)));
        }
        for (auto& job : jobs) ASSERT_EQ(job->waitForEnd(), "finish");
    }
    std::vector<std::string> paths;
    for (int index = 1; index <= kPieces; ++index) paths.push_back(source + ".vsplit/" + std::to_string(index) + ".ada");
    expectPiecesJoin(source, paths);
}

TEST(SplitPiecesTest, PlayListPiecesOfAFileWithBFramesJoinAndDecodeAcrossTheirBoundaries) {
    testsupport::TempFolder folder;
    const std::string source = bFramesMkv(folder);
    ASSERT_FALSE(source.empty());
    RunningTask job(TransferTaskType::SplitPlayItemLive,
                    R"({"items":[{"url":")" + source + R"("}],"subDir":".split","format":"flv","index":0,"cliplength":)" +
                        std::to_string(kPieceSeconds) + "}");
    ASSERT_EQ(job.waitForEnd(), "finish");
    std::vector<std::string> paths;
    std::string list;
    for (int index = 1; index <= kPieces; ++index) {
        paths.push_back(source + ".split/" + std::to_string(index) + ".flv");
        list += "file '" + paths.back() + "'\n";
    }
    EXPECT_FALSE(std::filesystem::exists(source + ".split/" + std::to_string(kPieces + 1) + ".flv"));
    expectPiecesJoin(source, paths);

    // Played one after another, as ffmpeg's concat reader joins them: no decoding error at a boundary,
    // and audio that never steps back.
    testsupport::writeWholeFile(folder.file("pieces.txt"), list);
    const std::string joined = folder.file("joined.mkv");
    ASSERT_TRUE(relaytest::runFfmpeg({"-f", "concat", "-safe", "0", "-i", folder.file("pieces.txt"), "-c", "copy", joined}));
    EXPECT_EQ(relaytest::decodeComplaints(joined), "");
    const ProbedFile whole = testsupport::probeFile(joined);
    long long lastAudio = LLONG_MIN;
    size_t audioPackets = 0;
    for (const ProbedPacket& packet : whole.packets) {
        if (whole.streams[packet.stream].codecType != "audio") continue;
        EXPECT_GE(packet.pts, lastAudio) << "audio packet " << audioPackets;
        lastAudio = packet.pts;
        ++audioPackets;
    }
    EXPECT_EQ(audioPackets, testsupport::probeFile(source).packetsOf("audio").size());
}

}  // namespace
