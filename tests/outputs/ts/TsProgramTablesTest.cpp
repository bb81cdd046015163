// The PAT and PMT sections: layout, descriptors and CRC.
#include "outputs/ts/TsPackets.h"
#include "outputs/ts/TsProgramTables.h"

#include <gtest/gtest.h>

namespace {

// The section_length field is 12 bits: the low nibble of byte 1 and all of byte 2. It counts the
// bytes after byte 2, so a whole section is that value plus 3.
int sectionLength(const std::vector<uint8_t>& section) { return ((section[1] & 0x0F) << 8) | section[2]; }
// In a PMT section, program_info_length is likewise 12 bits, held in bytes 10 and 11.
int programInfoLength(const std::vector<uint8_t>& pmt) { return ((pmt[10] & 0x0F) << 8) | pmt[11]; }

TEST(TsProgramTables, EverySectionChecksToZeroOverItsOwnCrcAndStatesItsLength) {
    TsProgramStream video{0x44, 0x1B, false, {}};
    TsProgramStream audio{0x45, 0x0F, true, {0x12, 0x10}};
    for (const std::vector<uint8_t>& section :
         {patSection(0x1234, 7), pmtSection(3, 0x44, {video}), pmtSection(4, 0x44, {video, audio})}) {
        // When a section's own CRC is run through the MPEG-2 CRC along with the rest of the
        // section, the result is zero if the CRC is right.
        EXPECT_EQ(0u, tspackets::crc32Mpeg2(section.data(), section.size()));
        EXPECT_EQ(static_cast<size_t>(sectionLength(section)) + 3, section.size());
    }
    const std::vector<uint8_t> pat = patSection(0x1234, 7);
    // The 13 bytes of a one-program PAT are 5 header bytes after the length, one 4-byte program
    // entry and a 4-byte CRC.
    EXPECT_EQ(13, sectionLength(pat));
    EXPECT_EQ(0x12, pat[3]);
    EXPECT_EQ(0x34, pat[4]);
    // Byte 5 holds two reserved bits (0xC0), the version 7 in bits 5 to 1, and
    // current_next_indicator 1, which gives 0xCF.
    EXPECT_EQ(0xC0 | (7 << 1) | 1, pat[5]);
    EXPECT_EQ(0xE0, pat[10] & 0xE0);
    // Bytes 10 and 11 hold the program's PMT PID, 0x42, under three reserved bits that are all
    // set.
    EXPECT_EQ(0x42, ((pat[10] & 0x1F) << 8) | pat[11]);
}

TEST(TsProgramTables, AnH264OnlyProgramHasNoDescriptors) {
    const std::vector<uint8_t> pmt = pmtSection(3, 0x44, {{0x44, 0x1B, false, {}}});
    EXPECT_EQ(0x44, ((pmt[8] & 0x1F) << 8) | pmt[9]);  // PCR PID
    EXPECT_EQ(0, programInfoLength(pmt));
    EXPECT_EQ(0x1B, pmt[12]);
    // With no program info, the first stream entry starts at byte 12: stream_type, then a 13-bit
    // PID, then ES_info_length.
    EXPECT_EQ(0x44, ((pmt[13] & 0x1F) << 8) | pmt[14]);
    EXPECT_EQ(0, ((pmt[15] & 0x0F) << 8) | pmt[16]);  // ES_info_length
}

TEST(TsProgramTables, AacGetsTheInitialObjectDescriptorAndAnSlDescriptorWithItsEsId) {
    const std::vector<uint8_t> pmt = pmtSection(3, 0x44, {{0x44, 0x1B, false, {}}, {0x45, 0x0F, true, {0x12, 0x10}}});
    const int infoLength = programInfoLength(pmt);
    ASSERT_GT(infoLength, 2);
    EXPECT_EQ(0x1D, pmt[12]);
    // A descriptor length that accounts for all of program_info_length means the IOD descriptor is
    // the only descriptor in the program info.
    EXPECT_EQ(infoLength, pmt[13] + 2);
    EXPECT_EQ(0x11, pmt[14]);  // Scope_of_IOD_label
    // The video entry takes 5 bytes and has no descriptors, so the audio entry starts right after
    // it.
    const size_t audioEntry = 12 + infoLength + 5;
    EXPECT_EQ(0x0F, pmt[audioEntry]);
    // An ES_info_length of 4 fits exactly one SL descriptor: tag 0x1F, length 2, then a 2-byte
    // ES_ID equal to the audio PID.
    EXPECT_EQ(4, ((pmt[audioEntry + 3] & 0x0F) << 8) | pmt[audioEntry + 4]);
    EXPECT_EQ(0x1F, pmt[audioEntry + 5]);
    EXPECT_EQ(2, pmt[audioEntry + 6]);
    EXPECT_EQ(0x45, (pmt[audioEntry + 7] << 8) | pmt[audioEntry + 8]);
}

TEST(TsPackets, AUnitIsCutIntoWholePacketsWithStuffingAndARunningContinuityCounter) {
    std::vector<uint8_t> payload(400, 0xAB);
    std::vector<uint8_t> out;
    uint8_t continuity = 15;
    tspackets::appendUnitPackets(out, 0x44, payload.data(), payload.size(), continuity, 90000);
    ASSERT_EQ(3u * 188, out.size());
    EXPECT_EQ(2, continuity);  // 15, 0, 1 used
    EXPECT_EQ(0x40, out[1] & 0x40);  // unit start
    // The high nibble 0x3 means an adaptation field plus payload. The low nibble is the counter.
    EXPECT_EQ(0x3F, out[3]);         // adaptation + payload, counter 15
    EXPECT_EQ(0x10, out[5]);         // PCR flag
    // PCR base 90000: bits 32..1 in bytes 6..9, bit 0 on top of byte 10.
    EXPECT_EQ(90000u >> 1, (uint32_t{out[6]} << 24) | (out[7] << 16) | (out[8] << 8) | out[9]);
    // Because 90000 is even, bit 0 of the PCR base is 0, so byte 10 holds only the six reserved
    // bits (0x7E).
    EXPECT_EQ(0x7E, out[10]);
    EXPECT_EQ(0, out[188 + 1] & 0x40);
    EXPECT_EQ(0x10, out[188 + 3]);  // a full packet: payload only, counter 0
    // 400 = 176 + 184 + 40: the last packet stuffs 144 bytes.
    EXPECT_EQ(0x31, out[376 + 3]);
    // The adaptation length is 188 − 4 − 1 − 40 = 143. That covers a flags byte and 142 bytes of
    // 0xFF, so the payload starts at offset 376 + 148.
    EXPECT_EQ(143, out[376 + 4]);
    EXPECT_EQ(0xFF, out[376 + 6]);
    EXPECT_EQ(0xAB, out[376 + 148]);
}

}  // namespace
