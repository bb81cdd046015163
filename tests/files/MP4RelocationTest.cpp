// Moving the media data behind the movie box, and trimming a file to a start time, checked with ffprobe
// on the files written.
#include "Mp4TestBytes.h"
#include "common/File64.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4OutputStream.h"
#include "files/MP4Reader.h"
#include "files/MP4SampleTableAtoms.h"
#include "files/MP4Writer.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace mp4test;
using testsupport::Mp4Fixture;
using testsupport::ProbedFile;
using testsupport::ProbedPacket;

namespace {

// Packets are compared one by one, in order, on stream, size, content hash and key flag. With
// sameTimes false, only each packet's pts minus dts is compared, because trimming moves the
// absolute times while the composition offset must survive. For example, pts 120 with dts 80 must
// still give 40.
void expectSamePackets(const std::vector<ProbedPacket>& actual, const std::vector<ProbedPacket>& expected,
                       bool sameTimes) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].stream, expected[i].stream) << i;
        EXPECT_EQ(actual[i].size, expected[i].size) << i;
        EXPECT_EQ(actual[i].hash, expected[i].hash) << i;
        EXPECT_EQ(actual[i].key, expected[i].key) << i;
        if (sameTimes) {
            EXPECT_EQ(actual[i].pts, expected[i].pts) << i;
            EXPECT_EQ(actual[i].dts, expected[i].dts) << i;
        } else {
            EXPECT_EQ(actual[i].pts - actual[i].dts, expected[i].pts - expected[i].dts) << i;
        }
    }
}

// The media data box of a file, found without the code under test.
testsupport::TopBox mediaData(const std::string& path) {
    // The boxes come from the test support's own scan of the file, so a wrong parse in MP4Reader
    // cannot hide a wrong layout.
    for (const testsupport::TopBox& box : testsupport::topLevelBoxes(path)) {
        if (box.type == "mdat") return box;
    }
    // On failure a default TopBox comes back, so callers then compute with its default offset and
    // size.
    ADD_FAILURE() << "no mdat in " << path;
    return {};
}

// What an HTTP delivery from a start time sends: the headers the trimmed reader writes, then the
// source's media data from the offset it returns to the end of the media data.
bool writeTrimmed(const std::string& source, int ms, const std::string& target) {
    MP4Reader reader(source);
    // trimToTime returns false when there is nothing to cut (the time is at or past the last
    // sample), and then no target file is written at all.
    if (!reader.trimToTime(ms)) return false;
    MP4Writer writer(target);
    MP4OutputStream out(&writer);
    // writeHeaders returns the offset in the source where the kept media data starts. That offset
    // lies inside the source's mdat payload.
    int64_t offset = reader.writeHeaders(out);
    EXPECT_GT(offset, 0);
    testsupport::TopBox data = mediaData(source);
    // The copied length runs from that offset to the end of mdat. For example, mdat at 1000 with
    // size 5000 ends at 6000, so an offset of 2500 copies 3500 bytes.
    std::string bytes = testsupport::readWholeFile(source).substr(static_cast<size_t>(offset),
                                                                   static_cast<size_t>(data.offset + data.size - offset));
    EXPECT_EQ(writer.write(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_TRUE(writer.close());
    return true;
}

// The box of a type in the sample table of track `track` (from 0).
template <class Atom>
Atom* sampleTableBox(const MP4Reader& reader, int track, uint32_t type) {
    // Only the first moov is searched: the function returns from inside the loop whether or not
    // the box is found.
    for (const auto& box : reader.getAtoms()) {
        if (!box->isType(mp4box::kMoov)) continue;
        // findChild with an index picks the track-th trak child, counted from 0.
        auto* atom = dynamic_cast<MP4BaseCompositeAtom*>(box.get())->findChild(mp4box::kTrak, track);
        // Each level is looked up in the one before. A missing level gives nullptr, and every
        // later step then stays nullptr.
        for (uint32_t level : {mp4box::kMdia, mp4box::kMinf, mp4box::kStbl}) {
            auto* composite = dynamic_cast<MP4BaseCompositeAtom*>(atom);
            atom = composite != nullptr ? composite->findChild(level) : nullptr;
        }
        auto* table = dynamic_cast<MP4BaseCompositeAtom*>(atom);
        // A found box of another class gives nullptr through dynamic_cast.
        return table != nullptr ? dynamic_cast<Atom*>(table->findChild(type)) : nullptr;
    }
    return nullptr;
}

// Replaces the 8-byte "free" box right before "mdat" and the 8-byte "mdat" header by one 16-byte
// header in the 64-bit form: the payload stays where it is.
void useLargeMediaDataHeader(const std::string& path) {
    std::vector<testsupport::TopBox> boxes = testsupport::topLevelBoxes(path);
    std::string bytes = testsupport::readWholeFile(path);
    for (size_t i = 1; i < boxes.size(); ++i) {
        // The merge needs exactly 16 bytes to rewrite: the 8-byte free box plus the 8-byte mdat
        // header. That keeps every payload byte and every chunk offset in place.
        if (boxes[i].type == "mdat" && boxes[i - 1].type == "free" && boxes[i - 1].size == 8) {
            // A 32-bit size of 1 marks a 64-bit size after the type. The new size is the old one
            // plus 8 because the header grew to 16 bytes. For example, an mdat of size 5008 (8
            // bytes of header and 5000 of payload) becomes 5016.
            bytes.replace(boxes[i - 1].offset, 16, u32(1) + "mdat" + u64(boxes[i].size + 8));
            testsupport::writeWholeFile(path, bytes);
            return;
        }
    }
    ADD_FAILURE() << "no free box before mdat in " << path;
}

// Each test gets its own temporary folder, so names such as "source.mp4" are reused only within
// one test, where later calls overwrite earlier files.
class MP4Relocation : public ::testing::Test {
protected:
    std::string make(Mp4Fixture fixture, const std::string& name) {
        std::string path = folder_.file(name);
        EXPECT_TRUE(testsupport::makeMp4(fixture, path));
        return path;
    }
    std::string file(const std::string& name) const { return folder_.file(name); }

private:
    testsupport::TempFolder folder_;
};

}  // namespace

TEST_F(MP4Relocation, WriteSortedPutsTheMediaDataLastWithTheSamePackets) {
    // Both fixtures are written with mdat before moov, which is the case that needs sorting.
    for (Mp4Fixture fixture : {Mp4Fixture::DefaultLayout, Mp4Fixture::BFrames}) {
        std::string source = make(fixture, "source.mp4");
        EXPECT_EQ(testsupport::boxOrder(source), "ftyp free mdat moov");
        std::string sorted = file("sorted.mp4");
        MP4Reader reader(source, false);
        EXPECT_TRUE(reader.needSortAtom());
        ASSERT_TRUE(reader.writeSorted(sorted));
        EXPECT_EQ(testsupport::boxOrder(sorted), "ftyp free moov mdat");
        // The sorted file has the same length because sorting only reorders the boxes; the free
        // box stays.
        EXPECT_EQ(std::filesystem::file_size(sorted), std::filesystem::file_size(source));
        // Reordering must leave timestamps unchanged, so times are compared exactly.
        expectSamePackets(testsupport::probeFile(sorted).packets, testsupport::probeFile(source).packets, true);
    }
}

TEST_F(MP4Relocation, ASortedFileIsWrittenAgainByteForByte) {
    std::string source = make(Mp4Fixture::FastStart, "fast.mp4");
    EXPECT_EQ(testsupport::boxOrder(source), "ftyp moov free mdat");
    MP4Reader reader(source, false);
    EXPECT_FALSE(reader.needSortAtom());
    ASSERT_TRUE(reader.writeSorted(file("again.mp4")));
    // A file that needs no sorting must come out identical byte for byte.
    EXPECT_EQ(testsupport::readWholeFile(file("again.mp4")), testsupport::readWholeFile(source));
}

TEST_F(MP4Relocation, ASixteenByteMediaDataHeaderIsNotCopiedAsPayload) {
    for (Mp4Fixture fixture : {Mp4Fixture::DefaultLayout, Mp4Fixture::FastStart}) {
        std::string source = make(fixture, "large.mp4");
        std::vector<ProbedPacket> before = testsupport::probeFile(source).packets;
        useLargeMediaDataHeader(source);
        expectSamePackets(testsupport::probeFile(source).packets, before, true);
        MP4Reader reader(source, false);
        ASSERT_TRUE(reader.writeSorted(file("sorted.mp4")));
        // The free box was absorbed into the 16-byte mdat header. The expected size, 8 bytes less,
        // means the written mdat uses the 8-byte header, and only payload follows it.
        EXPECT_EQ(testsupport::boxOrder(file("sorted.mp4")), "ftyp moov mdat");
        EXPECT_EQ(std::filesystem::file_size(file("sorted.mp4")), std::filesystem::file_size(source) - 8);
        expectSamePackets(testsupport::probeFile(file("sorted.mp4")).packets, before, true);
    }
}

TEST_F(MP4Relocation, AWriteThatFailsIsReported) {
    std::string source = make(Mp4Fixture::DefaultLayout, "source.mp4");
    MP4Reader reader(source, false);
    // A target in a folder that does not exist makes writeSorted return false.
    EXPECT_FALSE(reader.writeSorted(file("no/such/folder/out.mp4")));
    MP4Reader full(source, false);
    {
        // The block scope ends the size limit before the next case.
        testsupport::FileSizeLimit disk(1000);  // a disk that refuses the bytes past the first thousand
        EXPECT_FALSE(full.writeSorted(file("full.mp4")));
    }
    MP4Reader device(source, false);
    // "/dev/full" is a device, not a regular file, so it is expected to be refused.
    EXPECT_FALSE(device.writeSorted("/dev/full")) << "no regular file: refused";
}

TEST_F(MP4Relocation, TrimStartsAtTheKeyFrameAtOrBeforeTheTime) {
    for (Mp4Fixture fixture : {Mp4Fixture::DefaultLayout, Mp4Fixture::BFrames, Mp4Fixture::FastStart}) {
        std::string source = make(fixture, "source.mp4");
        ASSERT_TRUE(writeTrimmed(source, 1500, file("trimmed.mp4")));
        ProbedFile original = testsupport::probeFile(source);
        ProbedFile trimmed = testsupport::probeFile(file("trimmed.mp4"));
        std::string order = testsupport::boxOrder(file("trimmed.mp4"));
        EXPECT_LT(order.find("moov"), order.find("mdat")) << order;

        // Video from the key frame at 1 s (frame 25 of 25 fps), audio from that time on.
        std::vector<ProbedPacket> video = original.packetsOf("video");
        // Key frames fall every 25 frames (1, 26, 51 in the 1-based sync table). The 1500 ms start
        // therefore goes back to frame index 25, at 1000 ms.
        std::vector<ProbedPacket> expectedVideo(video.begin() + 25, video.end());
        ASSERT_TRUE(expectedVideo.front().key);
        expectSamePackets(trimmed.packetsOf("video"), expectedVideo, false);
        std::vector<ProbedPacket> expectedAudio;
        std::vector<ProbedPacket> audio = original.packetsOf("audio");
        for (const ProbedPacket& packet : audio) {
            // Audio is kept from 1000 ms, the video's new start, not from the requested 1500 ms.
            if (original.ms(packet, packet.dts - audio[0].dts) >= 1000) expectedAudio.push_back(packet);
        }
        expectSamePackets(trimmed.packetsOf("audio"), expectedAudio, false);
        // Dropping the first second should shorten the duration by 1.0 s, within 0.05 s.
        EXPECT_NEAR(trimmed.duration, original.duration - 1.0, 0.05);
    }
}

TEST_F(MP4Relocation, TrimCutsTheTablesOfTheKeptSamples) {
    std::string source = make(Mp4Fixture::BFrames, "source.mp4");
    MP4Reader reader(source);
    auto* stts = sampleTableBox<MP4TimeToSampleAtom>(reader, 0, mp4box::kStts);
    auto* ctts = sampleTableBox<MP4CompositionOffsetAtom>(reader, 0, mp4box::kCtts);
    auto* stss = sampleTableBox<MP4SyncSampleAtom>(reader, 0, mp4box::kStss);
    auto* stsz = sampleTableBox<MP4SampleSizeAtom>(reader, 0, mp4box::kStsz);
    ASSERT_TRUE(stts && ctts && stss && stsz);
    ASSERT_EQ(stts->getRuns().size(), 1u);  // constant frame rate: one run for 75 frames
    EXPECT_EQ(stss->getSamples(), std::vector<uint32_t>({1, 26, 51}));
    // At 2100 ms the key frame at or before is sample 51, at 2000 ms. That leaves 75 - 50 = 25
    // samples, and the sync table is renumbered to {1}.
    ASSERT_TRUE(reader.trimToTime(2100));
    EXPECT_EQ(stts->getRuns()[0].count, 25u);
    EXPECT_EQ(stsz->getSampleCount(), 25u);
    EXPECT_EQ(stss->getSamples(), std::vector<uint32_t>({1}));
    uint32_t offsets = 0;
    // The counts of the composition offset runs must add up to the kept sample count.
    for (const auto& run : ctts->getRuns()) offsets += run.count;
    EXPECT_EQ(offsets, 25u);
}

TEST_F(MP4Relocation, TrimFromZeroKeepsEverySample) {
    std::string source = make(Mp4Fixture::DefaultLayout, "source.mp4");
    ASSERT_TRUE(writeTrimmed(source, 0, file("trimmed.mp4")));
    expectSamePackets(testsupport::probeFile(file("trimmed.mp4")).packets, testsupport::probeFile(source).packets,
                      true);
}

TEST_F(MP4Relocation, TrimAtOrPastTheLastSampleTrimsNothing) {
    std::string source = make(Mp4Fixture::DefaultLayout, "source.mp4");
    // At 25 fps the last of 75 frames starts at 74 × 40 = 2960 ms. So 2960 ms and any later time
    // leave nothing to cut.
    for (int ms : {2960, 3000, 60000}) {
        MP4Reader reader(source);
        EXPECT_FALSE(reader.trimToTime(ms)) << ms;
        // needSortAtom is still true, so the box order is unchanged after the failed trim.
        EXPECT_TRUE(reader.needSortAtom()) << ms;  // nothing moved
        EXPECT_EQ(sampleTableBox<MP4SampleSizeAtom>(reader, 0, mp4box::kStsz)->getSampleCount(), 75u);
    }
}

TEST_F(MP4Relocation, TrimOfOneTrackStartsAtItsSampleAtOrBefore) {
    std::string source = make(Mp4Fixture::AudioOnly, "audio.mp4");
    ASSERT_TRUE(writeTrimmed(source, 1500, file("trimmed.mp4")));
    ProbedFile original = testsupport::probeFile(source);
    std::vector<ProbedPacket> audio = original.packetsOf("audio");
    size_t first = 0;
    // first ends at the last packet that starts at or before 1500 ms. For example, packets at 1486
    // and 1509 ms make the 1486 ms packet the start.
    while (first + 1 < audio.size() && original.ms(audio[first + 1], audio[first + 1].dts - audio[0].dts) <= 1500) {
        ++first;
    }
    std::vector<ProbedPacket> expected(audio.begin() + static_cast<long>(first), audio.end());
    expectSamePackets(testsupport::probeFile(file("trimmed.mp4")).packets, expected, false);
}
