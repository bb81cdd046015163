/*
 * Tests the H.264 bit reader and the H264Frame parser on units built with H264BitWriter, plus
 * NaluHeader, and checks real encoder output against ffprobe. Helpers build an SPS, a PPS and a
 * slice as units with 4-byte start codes. splitNalUnits takes a stream apart: the frame records
 * the parameter sets and pushes the kept units onto an IoBufferQueue, which drain empties.
 * prepareAccessUnit depends on call order: the sets must have been split, and the slice header
 * parsed, before it decides what goes in front of a unit.
 */
#include "media/H264BitReader.h"
#include "media/H264Frame.h"
#include "media/NaluHeader.h"
#include "netlib/IoBufferQueue.h"
#include "tests/media/H264BitWriter.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A baseline SPS without VUI: the picture is (widthMbs x 16) by (heightMapUnits x 16).
Bytes baselineSps(uint32_t widthMbsMinus1, uint32_t heightMapUnitsMinus1, uint32_t spsId = 0) {
    H264BitWriter w;
    w.bits(66, 8);  // profile_idc
    w.bits(0, 8);   // constraint flags
    w.bits(30, 8);  // level_idc
    // spsId defaults to 0; RejectsBadParameterSetIds passes 40 to get an id the parser refuses.
    w.ue(spsId);
    w.ue(0);        // log2_max_frame_num_minus4
    w.ue(0);        // pic_order_cnt_type
    w.ue(0);        // log2_max_pic_order_cnt_lsb_minus4
    w.ue(1);        // max_num_ref_frames
    w.bit(0);       // gaps_in_frame_num_value_allowed_flag
    // The size fields are minus-one counts: 79 and 44 give (79 + 1) x 16 = 1280 by (44 + 1) x 16 =
    // 720.
    w.ue(widthMbsMinus1);
    w.ue(heightMapUnitsMinus1);
    w.bit(1);       // frame_mbs_only_flag
    w.bit(1);       // direct_8x8_inference_flag
    w.bit(0);       // frame_cropping_flag
    // With no VUI there is no timing info in the SPS; SplitKeepsParameterSets shows the values the
    // frame holds for it.
    w.bit(0);       // vui_parameters_present_flag
    return w.nal(0x67);
}

Bytes pps(uint32_t ppsId, uint32_t spsId) {
    H264BitWriter w;
    w.ue(ppsId);
    w.ue(spsId);
    w.bit(0);  // entropy_coding_mode_flag
    // This is set to 1 so that RejectsBadParameterSetIds can see that the parser read the flag.
    w.bit(1);  // bottom_field_pic_order_in_frame_present_flag
    return w.nal(0x68);
}

Bytes slice(uint8_t header, uint32_t sliceType) {
    H264BitWriter w;
    w.ue(0);  // first_mb_in_slice
    w.ue(sliceType);
    w.ue(0);  // pic_parameter_set_id
    // A filler byte so the slice data goes on past the three header fields.
    w.bits(0xAB, 8);
    return w.nal(header);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Reads from index 0 up to limit whatever the position, so it sees the whole unit after writing.
Bytes bufferBytes(const IoBuffer& buffer) { return Bytes(buffer.array(), buffer.array() + buffer.limit()); }

std::vector<Bytes> drain(IoBufferQueue& queue) {
    std::vector<Bytes> units;
    // pop returns null once the queue is empty; each popped buffer is deleted after its bytes are
    // copied.
    while (IoBuffer* unit = queue.pop()) {
        units.push_back(bufferBytes(*unit));
        delete unit;
    }
    return units;
}

TEST(H264BitReaderTest, ReadsExpGolombCodesAndStopsAtTheEnd) {
    H264BitWriter w;
    const std::vector<uint32_t> unsignedValues = {0, 1, 2, 7, 255, 65535};
    const std::vector<int32_t> signedValues = {0, 1, -1, 2, -2, 1000, -1000};
    for (uint32_t v : unsignedValues) w.ue(v);
    for (int32_t v : signedValues) w.se(v);
    Bytes unit = w.nal(0x67);
    // Skips the 4-byte start code and the header byte that nal() puts before the payload.
    H264BitReader reader(unit.data() + 5, static_cast<int>(unit.size()) - 5);
    for (uint32_t v : unsignedValues) EXPECT_EQ(reader.readUe(), v);
    for (int32_t v : signedValues) EXPECT_EQ(reader.readSe(), v);

    const uint8_t two[2] = {0xA5, 0x0F};
    H264BitReader shortReader(two, 2);
    EXPECT_EQ(shortReader.readBits(4), 0xAu);
    // Asking for 32 bits with only 12 left returns just those: 0x5 then 0x0F gives 0x50F. After
    // that, bit and Exp-Golomb reads give 0.
    EXPECT_EQ(shortReader.readBits(32), 0x50Fu);  // only the 12 bits that are there
    EXPECT_EQ(shortReader.readBit(), 0u);
    EXPECT_EQ(shortReader.readUe(), 0u);
}

TEST(H264BitReaderTest, AllZeroInputDoesNotOverflowTheGolombPrefix) {
    // Eight zero bytes hold a Golomb prefix with no terminating 1. The check is that readUe leaves
    // the reader at its end.
    const Bytes zeros(8, 0);
    H264BitReader reader(zeros.data(), static_cast<int>(zeros.size()));
    reader.readUe();
    EXPECT_TRUE(reader.atEnd());
}

TEST(H264BitReaderTest, RemovesEmulationPrevention) {
    // Each 00 00 03 loses its 03, including the one at the very end, so eight bytes become six.
    const uint8_t src[] = {0x11, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
    uint8_t dst[sizeof(src)];
    int length = removeEmulationPrevention(dst, src, sizeof(src));
    EXPECT_EQ(Bytes(dst, dst + length), (Bytes{0x11, 0x00, 0x00, 0x01, 0x00, 0x00}));
    const uint8_t tail[] = {0x00, 0x00};
    // A trailing 00 00 with no 03 after it is copied as is.
    EXPECT_EQ(removeEmulationPrevention(dst, tail, sizeof(tail)), 2);
}

TEST(H264FrameTest, NalUnitTypeBehindBothStartCodeLengths) {
    const uint8_t four[] = {0, 0, 0, 1, 0x67, 0x42};
    const uint8_t three[] = {0, 0, 1, 0x67, 0x42};
    // The type is the low five bits of the byte after either start code: 0x67 gives 7.
    EXPECT_EQ(H264Frame::nalUnitType(four, sizeof(four)), 7);
    EXPECT_EQ(H264Frame::nalUnitType(three, sizeof(three)), 7);
    // Three bytes hold only a start code with no header byte, so the type is -1.
    EXPECT_EQ(H264Frame::nalUnitType(three, 3), -1);
}

TEST(H264FrameTest, ParsesPictureSizeOfSps) {
    H264Frame frame;
    Bytes sps = baselineSps(79, 44);
    // parseSps gives 1 on success, 0 for an id the parser refuses and -1 for an empty unit.
    EXPECT_EQ(frame.parseSps(sps.data(), static_cast<int>(sps.size())), 1);
    EXPECT_EQ(frame.profileIdc, 66);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    // The SPS writes log2_max_frame_num_minus4 as 0, so the stored value is 0 + 4 = 4.
    EXPECT_EQ(frame.log2MaxFrameNum, 4);
    EXPECT_EQ(frame.frameMbsOnlyFlag, 1);
    EXPECT_EQ(frame.parseSps(sps.data(), 0), -1);
}

TEST(H264FrameTest, RejectsBadParameterSetIds) {
    H264Frame frame;
    Bytes sps = baselineSps(10, 10, 40);
    // Both refusals print a message; the captured text is checked for each one.
    testing::internal::CaptureStdout();
    EXPECT_EQ(frame.parseSps(sps.data(), static_cast<int>(sps.size())), 0);
    Bytes badPps = pps(300, 0);
    EXPECT_EQ(frame.parsePps(badPps.data(), static_cast<int>(badPps.size())), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("invalid SPS (sps_id=40)"), std::string::npos);
    EXPECT_NE(printed.find("invalid PPS (pps_id=300 sps_id=0)\n"), std::string::npos);

    Bytes goodPps = pps(1, 0);
    EXPECT_EQ(frame.parsePps(goodPps.data(), static_cast<int>(goodPps.size())), 1);
    EXPECT_EQ(frame.bottomFieldPicOrderInFramePresentFlag, 1);
}

TEST(H264FrameTest, TruncatedAndGarbageParameterSetsParseWithoutReadingPastTheEnd) {
    H264Frame frame;
    Bytes sps = baselineSps(79, 44);
    // Every prefix of a valid SPS is parsed, from 0 bytes to all of them. Results are ignored: the
    // test passes by finishing.
    for (size_t cut = 0; cut <= sps.size(); ++cut) frame.parseSps(sps.data(), static_cast<int>(cut));
    Bytes garbage = {0, 0, 0, 1, 0x67, 100, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    testing::internal::CaptureStdout();
    frame.parseSps(garbage.data(), static_cast<int>(garbage.size()));
    testing::internal::GetCapturedStdout();
    SUCCEED();
}

TEST(H264FrameTest, SliceTypeGivesPictureKind) {
    struct Case {
        uint8_t header;
        uint32_t sliceType;
        int kind;
    };
    // Slice types 0 and 5 give kind 4; 1 and 6 under header 0x01 give 8; 2, 7 and 9 give 2; and 12
    // gives 0. Header 0x65 gives 2 even with slice type 0.
    const Case cases[] = {{0x41, 0, 4}, {0x41, 5, 4}, {0x01, 1, 8}, {0x01, 6, 8}, {0x41, 2, 2},
                          {0x41, 7, 2}, {0x41, 9, 2}, {0x41, 12, 0}, {0x65, 0, 2}};
    for (const Case& c : cases) {
        H264Frame frame;
        Bytes unit = slice(c.header, c.sliceType);
        frame.parseSliceHeader(unit.data(), static_cast<int>(unit.size()));
        EXPECT_EQ(frame.pictureKind, c.kind) << "slice_type " << c.sliceType;
        // sliceType keeps the raw value, such as 12, whatever kind it maps to.
        EXPECT_EQ(frame.sliceType, static_cast<int32_t>(c.sliceType));
    }
    H264Frame frame;
    Bytes iSlice = slice(0x65, 7);
    frame.parseSliceHeader(iSlice.data(), static_cast<int>(iSlice.size()));
    const uint8_t sei[] = {0, 0, 0, 1, 0x06, 0x05, 0x80, 0x80};
    // A non-slice unit returns 0 and leaves the kind set by the previous slice, and so does a
    // two-byte unit.
    EXPECT_EQ(frame.parseSliceHeader(sei, sizeof(sei)), 0);
    EXPECT_EQ(frame.pictureKind, 2);
    EXPECT_EQ(frame.parseSliceHeader(sei, 2), 0);
}

TEST(H264FrameTest, SplitKeepsParameterSetsAndDropsUnitsBeforeThem) {
    H264Frame frame;
    IoBufferQueue queue;
    Bytes sps = baselineSps(19, 14);
    Bytes ppsUnit = pps(0, 0);
    Bytes early = slice(0x41, 0);
    Bytes idr = slice(0x65, 7);
    // The PPS with a 3-byte start code: its copy must get the 4-byte one.
    Bytes ppsShort(ppsUnit.begin() + 1, ppsUnit.end());
    // The leading junk bytes and the slice before the SPS are dropped; only the SPS, PPS and IDR
    // are queued.
    Bytes stream = concat({{0x12, 0x34}, early, sps, ppsShort, idr});
    testing::internal::CaptureStdout();
    EXPECT_EQ(frame.splitNalUnits(stream.data(), static_cast<int>(stream.size()), queue), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "default\n");
    std::vector<Bytes> units = drain(queue);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], sps);
    // The PPS came in with a 3-byte start code but is queued with 4, so it equals the original
    // unit.
    EXPECT_EQ(units[1], ppsUnit);
    EXPECT_EQ(units[2], idr);
    EXPECT_TRUE(frame.spsSeen);
    EXPECT_TRUE(frame.ppsSeen);
    EXPECT_EQ(bufferBytes(frame.sps), sps);
    // 20 x 16 by 15 x 16, from the minus-one fields 19 and 14.
    EXPECT_EQ(frame.width, 320);
    EXPECT_EQ(frame.height, 240);
    EXPECT_EQ(frame.numUnitsInTick, 1);
    EXPECT_EQ(frame.timeScale, 50);
}

TEST(H264FrameTest, PrepareAccessUnitAddsDelimiterAndParameterSets) {
    H264Frame frame;
    IoBufferQueue queue;
    Bytes sps = baselineSps(19, 14);
    Bytes ppsUnit = pps(0, 0);
    Bytes both = concat({sps, ppsUnit});
    testing::internal::CaptureStdout();
    // Splitting the sets first stores them in the frame for prepareAccessUnit to insert.
    frame.splitNalUnits(both.data(), static_cast<int>(both.size()), queue);
    testing::internal::GetCapturedStdout();
    const Bytes delimiter = {0, 0, 0, 1, 0x09, 0xF0};

    Bytes pSlice = slice(0x41, 0);
    // The parsed slice header decides; a non-IDR unit gets only the access unit delimiter in
    // front.
    frame.parseSliceHeader(pSlice.data(), static_cast<int>(pSlice.size()));
    IoBuffer unit;
    unit.putBytes(pSlice.data(), static_cast<int>(pSlice.size()));
    frame.prepareAccessUnit(unit);
    EXPECT_EQ(bufferBytes(unit), concat({delimiter, pSlice}));

    Bytes iSlice = slice(0x65, 7);
    frame.parseSliceHeader(iSlice.data(), static_cast<int>(iSlice.size()));
    IoBuffer idr;
    idr.putBytes(iSlice.data(), static_cast<int>(iSlice.size()));
    // After an IDR slice header, the stored SPS and PPS go between the delimiter and the slice.
    frame.prepareAccessUnit(idr);
    EXPECT_EQ(bufferBytes(idr), concat({delimiter, sps, ppsUnit, iSlice}));

    Bytes complete = concat({delimiter, sps, ppsUnit, iSlice});
    IoBuffer whole;
    whole.putBytes(complete.data(), static_cast<int>(complete.size()));
    // A unit that already starts with a delimiter and the sets comes back unchanged, with nothing
    // added twice.
    frame.prepareAccessUnit(whole);
    EXPECT_EQ(bufferBytes(whole), complete);
}

TEST(NaluHeaderTest, SplitsTheHeaderByte) {
    // 0x65 splits into forbidden bit 0, nal_ref_idc 3 from the next two bits and type 5 from the
    // low five bits.
    NaluHeader header(0x65);
    EXPECT_EQ(header.forbiddenZeroBit, 0);
    EXPECT_EQ(header.nalRefIdc, 3);
    EXPECT_EQ(header.nalUnitType, 5);
}

// The real encoder's parameter sets: the parsed coded size and profile must match what ffprobe reports.
// The parser does not apply crop offsets, so the height is ffprobe's rounded up to whole macroblocks.
TEST(H264FrameTest, SpsOfRealStreamsMatchesFfprobe) {
    // Both baseline names ffprobe may report map to profile_idc 66.
    const std::map<std::string, int> profiles = {{"Constrained Baseline", 66}, {"Baseline", 66}, {"Main", 77}, {"High", 100}};
    struct Case {
        const char* size;
        const char* profile;
    };
    const Case cases[] = {{"320x240", "baseline"}, {"1280x720", "main"}, {"640x360", "high"}, {"176x144", "high"}};
    // A folder of this run's own: other builds may run this test at the same time.
    testsupport::TempFolder folder;
    for (const Case& c : cases) {
        std::string file = folder.file(std::string("sps_") + c.size + ".h264");
        std::string encode = std::string("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=") + c.size +
                             ":rate=25 -frames:v 2 -pix_fmt yuv420p -c:v libx264 -profile:v " + c.profile +
                             " -f h264 -y " + file;
        // This needs ffmpeg with libx264 and ffprobe on the PATH; a non-zero exit stops the test.
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        std::string probe = "ffprobe -v error -show_entries stream=profile,coded_width,coded_height -of default=nw=1 " + file;
        FILE* pipe = popen(probe.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::map<std::string, std::string> reported;
        char line[256];
        // Each line is key=value. Trailing CR and LF are stripped, and lines without '=' are
        // skipped.
        while (fgets(line, sizeof(line), pipe)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            size_t eq = text.find('=');
            if (eq != std::string::npos) reported[text.substr(0, eq)] = text.substr(eq + 1);
        }
        pclose(pipe);

        std::ifstream in(file, std::ios::binary);
        Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        H264Frame frame;
        IoBufferQueue queue;
        testing::internal::CaptureStdout();
        frame.splitNalUnits(stream.data(), static_cast<int>(stream.size()), queue);
        testing::internal::GetCapturedStdout();
        // Only the frame's fields are checked, so the split units are discarded.
        queue.clear();
        ASSERT_TRUE(frame.spsSeen) << c.size;
        int codedHeight = std::stoi(reported["coded_height"]);
        EXPECT_EQ(frame.width, std::stoi(reported["coded_width"])) << c.size;
        // Rounding to whole macroblocks: a coded height of 360 gives (360 + 15) / 16 * 16 = 368.
        EXPECT_EQ(frame.height, (codedHeight + 15) / 16 * 16) << c.size;
        ASSERT_TRUE(profiles.count(reported["profile"])) << reported["profile"];
        EXPECT_EQ(frame.profileIdc, profiles.at(reported["profile"])) << c.size;
    }
}

}  // namespace
