// The box model as byte tables: what each box keeps, that it is written back byte for byte, and how
// damaged boxes end the parse.
#include "Mp4TestBytes.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4HeaderAtoms.h"
#include "files/MP4OutputStream.h"
#include "files/MP4SampleEntryAtoms.h"
#include "files/MP4SampleTableAtoms.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace mp4test;

namespace {

// Writes the box through a stream into a memory sink and returns what reached the sink. The flush
// is needed because the stream hands over buffered bytes only when flushed or when its buffer
// grows.
std::string writtenBack(MP4Atom& atom) {
    MemorySink sink;
    MP4OutputStream out(&sink);
    EXPECT_TRUE(atom.write(out));
    EXPECT_NE(out.flush(), -1);
    return sink.data;
}

// The 78 bytes of a visual sample entry before its child boxes, with its picture size.
std::string visualEntryFields(int width, int height) {
    // The widths add up to the 78 bytes: 6+2+16+2+2+4+4+4+2+32+2+2.
    return zeros(6) + u16(1) + zeros(16) + u16(width) + u16(height) + u32(0x480000) + u32(0x480000) + zeros(4) +
           u16(1) + zeros(32) + u16(24) + u16(0xFFFF);
}

std::string avcC() { return box("avcC", "\x01\x64\x00\x1f\xff\xe1" + u16(2) + "\x67\x64"); }

// mvhd: version/flags, times, timescale, duration, then rate, volume, reserved and the 16 words.
std::string mvhd(int version, uint32_t timescale, uint64_t duration) {
    // Version 1 uses 8-byte creation time, modification time and duration (28 bytes), and version
    // 0 uses 4-byte fields (16 bytes). Both are followed by the same 80 bytes: 4+2+10+64.
    std::string times = version == 1 ? u64(1) + u64(2) + u32(timescale) + u64(duration)
                                     : u32(1) + u32(2) + u32(timescale) + u32(duration);
    return fullBox("mvhd", version, times + u32(0x10000) + u16(0x100) + zeros(10) + zeros(64));
}

// One box to parse and write back. Its name is printed when a check on its row fails.
struct RoundTrip {
    const char* name;
    std::string bytes;
};

}  // namespace

TEST(MP4Box, TypeCodesAreTheFourCharactersMostSignificantFirst) {
    // The first character becomes the high byte: 'm' 0x6D, 'o' 0x6F, 'o' 0x6F, 'v' 0x76.
    EXPECT_EQ(MP4Atom::typeFromString("moov"), 0x6D6F6F76u);
    EXPECT_EQ(MP4Atom::typeToString(0x6D646174u), "mdat");
}

TEST(MP4Box, EveryClassWritesItsBoxBackByteForByte) {
    // Each row is exactly one box, with sizes worked out by hand. For example, the uuid row
    // declares 8+16+4 = 28 bytes, and the 64-bit row has size field 1 followed by a large size of
    // 16+5 = 21.
    const std::vector<RoundTrip> table = {
        {"ftyp, copied", box("ftyp", std::string("isom") + u32(512) + "isomiso2")},
        {"uuid keeps its 16 user-type bytes", u32(8 + 16 + 4) + "uuid" + "0123456789abcdef" + "data"},
        {"64-bit size, copied with its 16-byte header", u32(1) + "free" + u64(16 + 5) + "hello"},
        {"mvhd version 0", mvhd(0, 1000, 3000)},
        {"mvhd version 1, duration above 32 bits", mvhd(1, 90000, 0x100000010ULL)},
        {"vmhd with graphics mode and colour", fullBox("vmhd", 0, zeros(8))},
        {"vmhd with other lengths reads nothing more", fullBox("vmhd", 0, zeros(3))},
        {"stsz, one size each", fullBox("stsz", 0, u32(0) + u32(3) + u32(100) + u32(200) + u32(300))},
        {"stsz, one size for all keeps its count", fullBox("stsz", 0, u32(700) + u32(3))},
        {"stsc", fullBox("stsc", 0, u32(2) + u32(1) + u32(5) + u32(1) + u32(3) + u32(2) + u32(1))},
        {"stco", fullBox("stco", 0, u32(2) + u32(48) + u32(4096))},
        {"stco with a 64-bit size", u32(1) + "stco" + u64(16 + 4 + 4 + 8) + u32(0) + u32(2) + u32(48) + u32(4096)},
        {"co64", fullBox("co64", 0, u32(1) + u64(0x100000000ULL))},
        {"stss", fullBox("stss", 0, u32(2) + u32(1) + u32(26))},
        {"stts", fullBox("stts", 0, u32(2) + u32(10) + u32(512) + u32(1) + u32(1024))},
        {"ctts version 1, negative offset", fullBox("ctts", 1, u32(1) + u32(3) + u32(0xFFFFFE00))},
        {"moov with mvhd and a trak", box("moov", mvhd(0, 600, 1200) + box("trak", box("tkhd", zeros(84))))},
        {"avc1 with avcC, pasp and btrt", box("avc1", visualEntryFields(160, 120) + avcC() + box("pasp", u32(1) + u32(1)) +
                                                          box("btrt", zeros(12)))},
    };
    for (const RoundTrip& row : table) {
        ParsedBytes parsed(row.bytes);
        // A row that parses as anything other than a single box stops the test, because the later
        // checks index boxes[0].
        ASSERT_EQ(parsed.boxes.size(), 1u) << row.name;
        EXPECT_FALSE(parsed.stream().damaged()) << row.name;
        // getSize must count the whole box including its header, so a 16-byte header on the 64-bit
        // row is counted as well.
        EXPECT_EQ(parsed.boxes[0]->getSize(), row.bytes.size()) << row.name;
        EXPECT_EQ(writtenBack(*parsed.boxes[0]), row.bytes) << row.name;
    }
}

TEST(MP4Box, HeadersKeepTheirValues) {
    // Four boxes in a row: an mvhd with a duration wider than 32 bits, an stsz with one size for
    // all samples, an hdlr, and a uuid box with no payload after its user type.
    ParsedBytes parsed(mvhd(1, 90000, 0x100000010ULL) + fullBox("stsz", 0, u32(700) + u32(3)) +
                       fullBox("hdlr", 0, u32(0) + "soun" + zeros(12) + "SoundHandler") +
                       u32(8 + 16) + "uuid" + "0123456789abcdef");
    ASSERT_EQ(parsed.boxes.size(), 4u);
    EXPECT_EQ(parsed.at<MP4MovieHeaderAtom>(0).getTimescale(), 90000u);
    EXPECT_EQ(parsed.at<MP4MovieHeaderAtom>(0).getDuration(), 0x100000010ULL);
    auto& sizes = parsed.at<MP4SampleSizeAtom>(1);
    EXPECT_EQ(sizes.getSampleCount(), 3u);
    // With a single size for all samples, sample 3 reports that shared size of 700.
    EXPECT_EQ(sizes.getSampleSize(3), 700u);
    sizes.removeFirstSamples(1);
    // Removing one sample from an stsz with a single size lowers only the count, from 3 to 2, and
    // adds no size list.
    EXPECT_EQ(writtenBack(sizes), fullBox("stsz", 0, u32(700) + u32(2)));
    EXPECT_EQ(parsed.at<MP4HandlerAtom>(2).getHandlerType(), mp4box::kSoun);
    EXPECT_EQ(parsed.boxes[3]->getExtendedType(), "0123456789abcdef");
}

TEST(MP4Box, ASampleEntryTakesOneChildAndAPaspTakesTheBoxAfterIt) {
    // avc1 [avcC, btrt, pasp]: only avcC is its child. avc1 [pasp, avcC]: pasp reads avcC as its child
    // and the stream returns to the end of pasp; avc1 keeps pasp only. The entry after it still reads.
    std::string first = box("avc1", visualEntryFields(160, 120) + avcC() + box("btrt", zeros(12)) +
                                         box("pasp", u32(1) + u32(1)));
    std::string second = box("avc1", visualEntryFields(320, 240) + box("pasp", u32(1) + u32(1)) + avcC());
    std::string third = box("mp4v", visualEntryFields(64, 48));
    // The stsd count of 3 matches the three entries that follow it.
    ParsedBytes parsed(fullBox("stsd", 0, u32(3) + first + second + third));
    ASSERT_EQ(parsed.boxes.size(), 1u);
    auto& description = parsed.at<MP4SampleDescriptionAtom>(0);
    ASSERT_EQ(description.childCount(), 3);
    auto* withAvcC = dynamic_cast<MP4VideoSampleEntryAtom*>(description.childAt(0));
    ASSERT_NE(withAvcC, nullptr);
    EXPECT_EQ(withAvcC->getWidth(), 160);
    EXPECT_EQ(withAvcC->childCount(), 1);
    ASSERT_NE(withAvcC->findChild(mp4box::kAvcC), nullptr);
    EXPECT_EQ(dynamic_cast<MP4AVCAtom*>(withAvcC->findChild(mp4box::kAvcC))->getProfile(), 0x64);

    auto* withPasp = dynamic_cast<MP4VideoSampleEntryAtom*>(description.childAt(1));
    ASSERT_NE(withPasp, nullptr);
    EXPECT_EQ(withPasp->getHeight(), 240);
    ASSERT_EQ(withPasp->childCount(), 1);
    auto* aspect = dynamic_cast<MP4PixelAspectAtom*>(withPasp->childAt(0));
    ASSERT_NE(aspect, nullptr);
    EXPECT_NE(aspect->findChild(mp4box::kAvcC), nullptr);
    EXPECT_EQ(aspect->getSize(), 16u);

    ASSERT_NE(description.childAt(2), nullptr);
    EXPECT_TRUE(description.childAt(2)->isType(mp4box::kMp4v));
    // There are only three children, so asking for the fourth gives null rather than failing.
    EXPECT_EQ(description.childAt(3), nullptr);
    // The second argument picks the second avc1 among the children, which is the entry holding
    // pasp.
    EXPECT_EQ(description.findChild(mp4box::kAvc1, 1), withPasp);
    EXPECT_FALSE(parsed.stream().damaged());
}

TEST(MP4Box, AMoveBackBeforeTheReadAheadWindowReadsTheFileAgain) {
    // A "pasp" entry takes the next entry as its child. That entry's last child lies more than 2 MB
    // further on, so reading it moves the window there; the next entry is then read again from the end
    // of "pasp", before the window.
    const uint32_t mdia = MP4Atom::typeFromString("mdia");
    // The 3 MiB free box puts the hdlr inside mdia more than 2 MB past the start of mdia, as the
    // comment above describes.
    std::string big = box("mdia", box("free", zeros(3 * 1024 * 1024)) + box("hdlr", zeros(24)));
    std::string after = box("mp4a", zeros(28) + box("btrt", zeros(12)));
    // The entries are pasp, mdia and mp4a. pasp takes mdia as its child, and then mdia is read a
    // second time as the second entry.
    ParsedBytes parsed(fullBox("stsd", 0, u32(3) + box("pasp", u32(1) + u32(1)) + big + after));
    ASSERT_EQ(parsed.boxes.size(), 1u);
    auto& description = parsed.at<MP4SampleDescriptionAtom>(0);
    ASSERT_EQ(description.childCount(), 3);
    auto* aspect = dynamic_cast<MP4PixelAspectAtom*>(description.childAt(0));
    ASSERT_NE(aspect, nullptr);
    EXPECT_NE(aspect->findChild(mdia), nullptr);
    auto* again = dynamic_cast<MP4BaseCompositeAtom*>(description.childAt(1));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isType(mdia));
    EXPECT_NE(again->findChild(mp4box::kHdlr), nullptr);
    // The third entry, read after the jump back, must still be the mp4a, which shows the stream
    // position was restored correctly.
    EXPECT_TRUE(description.childAt(2)->isType(mp4box::kMp4a));
    EXPECT_FALSE(parsed.stream().damaged());
}

TEST(MP4Box, DamagedBoxesEndTheParseWithALogLine) {
    struct Damage {
        const char* name;
        std::string bytes;
        size_t boxesRead;
        const char* logged;
    };
    std::string nested = box("free", "");
    // Wraps the free box in 40 levels of moov, deep enough to hit the nesting limit. Only the
    // outermost box counts as read.
    for (int i = 0; i < 40; ++i) nested = box("moov", nested);
    // boxesRead counts the top-level boxes kept before the damage. For example, in the first row
    // the leading free box is kept and the size-0 box is not.
    const std::vector<Damage> table = {
        {"size 0 (to the end of the file) ends the parse", box("free", "ab") + u32(0) + "free" + box("free", ""), 1,
         "is not read"},
        {"smaller than its header", box("free", "") + u32(4) + "free" + zeros(8), 1, "smaller than its header"},
        {"a uuid box without room for its user type", u32(20) + "uuid" + zeros(12), 0, "smaller than its header"},
        {"past the end of the file", box("free", "") + u32(100) + "free" + zeros(8), 1, "runs past its parent"},
        {"a child past its parent", box("moov", u32(64) + "trak" + zeros(8)), 1, "runs past its parent"},
        {"more entries than the box holds", fullBox("stsc", 0, u32(1000) + u32(1) + u32(5) + u32(1)), 1, "promises"},
        {"stsz sizes past the box", fullBox("stsz", 0, u32(0) + u32(1000) + u32(7)), 1, "promises"},
        {"a field past the box", fullBox("mvhd", 0, zeros(20)), 1, "too short"},
        {"boxes nested without end", nested, 1, "nested deeper"},
    };
    for (const Damage& row : table) {
        testsupport::LogCapture log;
        ParsedBytes parsed(row.bytes);
        EXPECT_EQ(parsed.boxes.size(), row.boxesRead) << row.name;
        EXPECT_TRUE(parsed.stream().damaged()) << row.name;
        EXPECT_TRUE(log.contains(row.logged)) << row.name << ": " << log.text();
    }
}

TEST(MP4Box, DescriptorsStayInsideTheirData) {
    // esds: ES descriptor (3) holding a decoder configuration (4) holding decoder-specific info (5).
    std::string info = u8(5) + u8(2) + "\x12\x10";
    std::string config = u8(4) + u8(13 + info.size()) + zeros(13) + info;
    // info is 4 bytes, config is 1+1+13+4 = 19 with length byte 17, and es is 1+1+2+1+19 = 24 with
    // length byte 22, so totalLength is 24.
    std::string es = u8(3) + u8(3 + config.size()) + u16(1) + u8(0) + config;
    {
        ParsedBytes parsed(fullBox("esds", 0, es));
        auto* root = parsed.at<MP4ESDAtom>(0).getDescriptor();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->totalLength, es.size());
        ASSERT_EQ(root->decoderSpecificInfos().size(), 1u);
        EXPECT_EQ(root->decoderSpecificInfos()[0]->payload, std::vector<uint8_t>({0x12, 0x10}));
        EXPECT_FALSE(parsed.stream().damaged());
    }
    // The first row declares 40 bytes but only 3 follow. The second sets the continuation bit on
    // every size byte. In the third, the ES length of 5 covers a child header that claims 30
    // bytes.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"payload past its data", u8(3) + u8(40) + u16(1) + u8(0)},
        {"size bytes that never end", u8(3) + "\x80\x80\x80\x80\x80\x80"},
        {"a child past its parent", u8(3) + u8(5) + u16(1) + u8(0) + u8(4) + u8(30)},
    };
    for (const auto& [name, bytes] : damaged) {
        testsupport::LogCapture log;
        ParsedBytes parsed(fullBox("esds", 0, bytes) + box("free", ""));
        // The free box after the damaged esds must still parse, so damage inside descriptors stays
        // inside that one box.
        ASSERT_EQ(parsed.boxes.size(), 2u) << name;  // the next box still reads
        EXPECT_TRUE(parsed.stream().damaged()) << name;
        EXPECT_TRUE(log.contains("esds descriptor")) << name;
    }
}

TEST(MP4Box, OutputStreamWritesBigEndianAndHandsOverInBlocks) {
    MemorySink sink;
    MP4OutputStream out(&sink);
    EXPECT_EQ(out.writeInt(1, 4), 4);
    EXPECT_EQ(out.writeInt(0x123456789AULL, 8), 8);
    EXPECT_EQ(out.flush(), 12);
    // A flush with nothing buffered still hands over, and it is recorded in the sink as a
    // hand-over of 0 bytes.
    EXPECT_EQ(out.flush(), 0);  // nothing written in between: an empty hand-over
    EXPECT_EQ(sink.data, std::string("\x00\x00\x00\x01\x00\x00\x00\x12\x34\x56\x78\x9A", 12));
    EXPECT_EQ(sink.handOvers, std::vector<int>({12, 0}));

    std::string block(10000, 'x');
    EXPECT_EQ(out.write(block.data(), 10000), 10000);
    // The 10000 bytes stay buffered, so the count of hand-overs is still 2.
    EXPECT_EQ(sink.handOvers.size(), 2u);
    EXPECT_EQ(out.write(block.data(), 300), 300);  // 10300 buffered bytes go out at once
    EXPECT_EQ(sink.handOvers.back(), 10300);

    // From here on the sink refuses every hand-over. The write of 10000 bytes still succeeds
    // because it only buffers.
    sink.refuseAfter = 0;
    EXPECT_EQ(out.write(block.data(), 10000), 10000);
    EXPECT_EQ(out.write(block.data(), 300), -1);  // the hand-over this write starts is refused
    EXPECT_TRUE(out.failed());
    // Once a hand-over has failed, the stream stays failed: later writes and flushes return -1 as
    // well.
    EXPECT_EQ(out.writeInt(1, 4), -1);
    EXPECT_EQ(out.flush(), -1);
}

TEST(MP4Box, ChunkOffsetsMoveAndAnStcoThatNoLongerFitsFailsItsWrite) {
    ParsedBytes parsed(fullBox("stco", 0, u32(2) + u32(48) + u32(4096)) + fullBox("co64", 0, u32(1) + u64(48)));
    auto& offsets = parsed.at<MP4ChunkOffsetAtom>(0);
    // Moving by -40 takes 48 to 8 and 4096 to 4056.
    offsets.shiftChunkOffsets(-40);
    EXPECT_EQ(writtenBack(offsets), fullBox("stco", 0, u32(2) + u32(8) + u32(4056)));
    // After this shift, 4056 + 2^32 no longer fits in 32 bits, so the next write is refused and a
    // line is logged.
    offsets.shiftChunkOffsets(0x100000000LL);
    testsupport::LogCapture log;
    MemorySink sink;
    MP4OutputStream out(&sink);
    EXPECT_FALSE(offsets.write(out));
    EXPECT_TRUE(log.contains("does not fit its stco box"));
    auto& wide = parsed.at<MP4ChunkOffset64Atom>(1);
    wide.shiftChunkOffsets(0x100000000LL);
    // The 64-bit box takes the same shift: 48 + 0x100000000 = 0x100000030.
    EXPECT_EQ(writtenBack(wide), fullBox("co64", 0, u32(1) + u64(0x100000030ULL)));
}

TEST(MP4Box, MediaDataHeaderTakesSixteenBytesOnlyWhenItsSizeNeedsThem) {
    // A 16-byte source header around a small payload is written back with 8 bytes, the payload alone
    // copied.
    ParsedBytes parsed(u32(1) + "mdat" + u64(16 + 4) + "data");
    auto& small = parsed.at<MP4MovieDataAtom>(0);
    EXPECT_EQ(small.getPayloadOffset(), 16u);
    // The size counts an 8-byte header plus the 4-byte payload (12), while the payload offset
    // still refers to the 16-byte header in the source.
    EXPECT_EQ(small.getSize(), 12u);
    MemorySink sink;
    MP4OutputStream out(&sink);
    ASSERT_TRUE(small.writeMdatHeader(out));
    ASSERT_TRUE(small.write(out));
    out.flush();
    EXPECT_EQ(sink.data, u32(12) + "mdat" + "data");

    MP4BoxHeader header;
    header.size = 5ULL << 30;
    header.type = mp4box::kMdat;
    // A 5 GiB size, 5368709120, does not fit in 32 bits, so the output header needs 16 bytes.
    MP4MovieDataAtom large(header);
    EXPECT_EQ(large.outputHeaderLength(), 16);
    MemorySink headerSink;
    MP4OutputStream headerOut(&headerSink);
    ASSERT_TRUE(large.writeMdatHeader(headerOut));
    headerOut.flush();
    // The size written is the stored size plus 8, because the stored size counts an 8-byte header
    // and the written header is 16 bytes.
    EXPECT_EQ(headerSink.data, u32(1) + "mdat" + u64((5ULL << 30) + 8));
}

TEST(MP4Box, SampleRunsDropTheSamplesBeforeACut) {
    // The first box holds runs of 4×10, 2×20 and 5×30. The second box is a single run of 75
    // samples.
    ParsedBytes parsed(fullBox("stts", 0, u32(3) + u32(4) + u32(10) + u32(2) + u32(20) + u32(5) + u32(30)) +
                       fullBox("stts", 0, u32(1) + u32(75) + u32(512)));
    auto& runs = parsed.at<MP4TimeToSampleAtom>(0);
    runs.dropSamplesBefore(6);  // samples 1-5 go: the second run keeps one, the third all five
    EXPECT_EQ(writtenBack(runs), fullBox("stts", 0, u32(2) + u32(1) + u32(20) + u32(5) + u32(30)));
    auto& one = parsed.at<MP4TimeToSampleAtom>(1);
    // Samples 1 to 25 are dropped, leaving 75 − 25 = 50 in the run.
    one.dropSamplesBefore(26);
    EXPECT_EQ(writtenBack(one), fullBox("stts", 0, u32(1) + u32(50) + u32(512)));
}
