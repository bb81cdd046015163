/*
 * Checks the record that joins the key-frame indexes of a file's numbered pieces into one. build()
 * turns each piece's duration and byte size into running start times and byte offsets, save()
 * writes the record in the little-endian layout spelled out by kSampleBytes, and load() reads it
 * back. The tests compare a save with those bytes exactly and round-trip built records. They also
 * feed load() a missing file, a folder, every truncation of the sample and altered counts, all of
 * which must fail; truncated files must also leave the target record as it was.
 */
#include "files/SplitFileMeta.h"

#include "files/KeyFrameMeta.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using testsupport::readWholeFile;
using testsupport::TempFolder;
using testsupport::writeWholeFile;

namespace {

// Every piece gets the same first audio and video positions (300 and 154), so the tests can check
// that build() carries them into the joined record. The duration is what build() adds up into
// start times and the total.
KeyFrameMeta pieceIndex(uint32_t duration, std::vector<uint64_t> positions, std::vector<uint32_t> times) {
    KeyFrameMeta index;
    index.duration = duration;
    index.firstAudioPos = 300;
    index.firstVideoPos = 154;
    index.positions = std::move(positions);
    index.times = std::move(times);
    return index;
}

// The record that kSampleBytes encodes. The second piece starts 4 GiB in, so its byte offset needs
// the upper half of the 64-bit field, which a 32-bit offset would lose.
SplitFileMeta sampleMeta() {
    SplitFileMeta meta;
    meta.totalDuration = 3000;
    meta.firstVideoPos = 154;
    meta.firstAudioPos = 300;
    SplitPieceMeta first;
    first.number = 1;
    first.byteOffset = 0;
    first.startTime = 0;
    first.positions = {158};
    first.times = {0};
    // It has empty positions and times, which gives the 24-byte piece at the end of the table.
    SplitPieceMeta second;  // a piece without key frames
    second.number = 2;
    second.byteOffset = 0x1'0000'0000ULL;
    second.startTime = 3000;
    meta.pieces = {first, second};
    return meta;
}

// sampleMeta() as the side file holds it.
const unsigned char kSampleBytes[] = {
    0xB8, 0x0B, 0x00, 0x00,                          // total duration 3000
    0x2C, 0x01, 0x00, 0x00,                          // first audio position 300 (before video, as in c.meta)
    0x9A, 0x00, 0x00, 0x00,                          // first video position 154
    0x02, 0x00, 0x00, 0x00,                          // P
    0x01, 0x00, 0x00, 0x00,                          // piece 1: number
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   byte offset 0
    0x00, 0x00, 0x00, 0x00,                          //   start time 0
    0x01, 0x00, 0x00, 0x00,                          //   K
    0x9E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   158
    0x01, 0x00, 0x00, 0x00,                          //   M
    0x00, 0x00, 0x00, 0x00,                          //   0
    0x02, 0x00, 0x00, 0x00,                          // piece 2: number
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //   byte offset 4 GiB
    0xB8, 0x0B, 0x00, 0x00,                          //   start time 3000
    0x00, 0x00, 0x00, 0x00,                          //   K = 0
    0x00, 0x00, 0x00, 0x00,                          //   M = 0: 24 bytes for a piece without key frames
};

// Builds the string with an explicit length because the table holds zero bytes, and a C-string
// constructor would stop at the first of them.
std::string sampleBytes() { return std::string(reinterpret_cast<const char*>(kSampleBytes), sizeof(kSampleBytes)); }

// The ASSERT on the piece count returns from this helper before the loop could index past the
// shorter list.
void expectSame(const SplitFileMeta& a, const SplitFileMeta& b) {
    EXPECT_EQ(a.totalDuration, b.totalDuration);
    EXPECT_EQ(a.firstVideoPos, b.firstVideoPos);
    EXPECT_EQ(a.firstAudioPos, b.firstAudioPos);
    ASSERT_EQ(a.pieces.size(), b.pieces.size());
    for (size_t i = 0; i < a.pieces.size(); ++i) {
        EXPECT_EQ(a.pieces[i].number, b.pieces[i].number);
        EXPECT_EQ(a.pieces[i].byteOffset, b.pieces[i].byteOffset);
        EXPECT_EQ(a.pieces[i].startTime, b.pieces[i].startTime);
        EXPECT_EQ(a.pieces[i].positions, b.pieces[i].positions);
        EXPECT_EQ(a.pieces[i].times, b.pieces[i].times);
    }
}

}  // namespace

// save() of a record in this state must load back equal to SplitFileMeta(), as the round-trip test
// checks.
TEST(SplitFileMetaTest, NewRecordIsEmpty) {
    SplitFileMeta meta;
    EXPECT_EQ(meta.totalDuration, 0u);
    EXPECT_EQ(meta.firstVideoPos, 0u);
    EXPECT_EQ(meta.firstAudioPos, 0u);
    EXPECT_TRUE(meta.pieces.empty());
}

// Compares the written bytes exactly, not just a round trip, so the layout stays fixed: field
// order, audio position before video, and widths.
TEST(SplitFileMetaTest, SavesTheLittleEndianLayoutAndLoadsItBack) {
    TempFolder folder;
    const std::string path = folder.file("movie.flv.vsplit.meta");
    ASSERT_TRUE(sampleMeta().save(path));
    EXPECT_EQ(readWholeFile(path), sampleBytes());
    SplitFileMeta loaded;
    ASSERT_TRUE(loaded.load(path));
    expectSame(loaded, sampleMeta());

    // Loading into the same record again shows that load() replaces the two earlier pieces instead
    // of adding to them.
    SplitFileMeta empty;
    ASSERT_TRUE(empty.save(path));
    ASSERT_TRUE(loaded.load(path));
    expectSame(loaded, SplitFileMeta());
}

TEST(SplitFileMetaTest, ThreePiecesAddUpTimesAndBytes) {
    const KeyFrameMeta first = pieceIndex(10000, {158, 5000}, {0, 5000});
    const KeyFrameMeta second = pieceIndex(20000, {158}, {0});
    const KeyFrameMeta third = pieceIndex(5000, {}, {});
    // Each entry is a piece number, its index and its byte size. Start times and offsets are
    // running sums over the earlier pieces: 0, 10000, 10000 + 20000 = 30000 and 0, 1000, 1000 +
    // 3000 = 4000. The total duration is 35000, and the last piece's 500 bytes go into no offset.
    SplitFileMeta meta = SplitFileMeta::build({{1, &first, 1000}, {2, &second, 3000}, {3, &third, 500}});
    EXPECT_EQ(meta.totalDuration, 35000u);
    EXPECT_EQ(meta.firstVideoPos, 154u);
    EXPECT_EQ(meta.firstAudioPos, 300u);
    ASSERT_EQ(meta.pieces.size(), 3u);
    const uint32_t starts[] = {0, 10000, 30000};
    const uint64_t offsets[] = {0, 1000, 4000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(meta.pieces[i].number, i + 1);
        EXPECT_EQ(meta.pieces[i].startTime, starts[i]);
        EXPECT_EQ(meta.pieces[i].byteOffset, offsets[i]);
    }
    EXPECT_EQ(meta.pieces[0].positions, first.positions);
    EXPECT_EQ(meta.pieces[1].times, second.times);

    TempFolder folder;
    SplitFileMeta loaded;
    ASSERT_TRUE(meta.save(folder.file("m.vsplit.meta")));
    ASSERT_TRUE(loaded.load(folder.file("m.vsplit.meta")));
    expectSame(loaded, meta);
}

// A piece whose index could not be obtained keeps its place with empty lists and adds nothing.
TEST(SplitFileMetaTest, PieceWithoutIndexAddsNeitherTimeNorBytes) {
    const KeyFrameMeta first = pieceIndex(10000, {158}, {0});
    const KeyFrameMeta third = pieceIndex(5000, {158}, {0});
    // Piece 2 has no index, so its 3000 bytes are skipped along with its time. Piece 3 therefore
    // starts at time 10000 and offset 1000, and the total is 10000 + 5000.
    SplitFileMeta meta = SplitFileMeta::build({{1, &first, 1000}, {2, nullptr, 3000}, {3, &third, 500}});
    EXPECT_EQ(meta.totalDuration, 15000u);
    ASSERT_EQ(meta.pieces.size(), 3u);
    EXPECT_TRUE(meta.pieces[1].positions.empty());
    EXPECT_EQ(meta.pieces[2].startTime, 10000u);
    EXPECT_EQ(meta.pieces[2].byteOffset, 1000u);
}

TEST(SplitFileMetaTest, MissingFileFailsToLoad) {
    TempFolder folder;
    SplitFileMeta meta;
    EXPECT_FALSE(meta.load(folder.file("none.vsplit.meta")));
    // The folder itself is not a readable record either.
    EXPECT_FALSE(meta.load(folder.path()));
}

TEST(SplitFileMetaTest, FileCutAnywhereFailsAndLeavesTheRecord) {
    TempFolder folder;
    const std::string path = folder.file("m.vsplit.meta");
    const std::string bytes = sampleBytes();
    // Every length short of the full 76 bytes, from 0 up, must fail.
    for (size_t length = 0; length < bytes.size(); ++length) {
        writeWholeFile(path, bytes.substr(0, length));
        SplitFileMeta meta = sampleMeta();
        // This is a marker value that a partial load would overwrite; it and the two pieces must
        // survive each failure.
        meta.totalDuration = 7;
        EXPECT_FALSE(meta.load(path)) << "cut at " << length;
        EXPECT_EQ(meta.totalDuration, 7u);
        EXPECT_EQ(meta.pieces.size(), 2u);
    }
}

// Counts are checked against the bytes that remain before anything is allocated.
TEST(SplitFileMetaTest, CountsThatDoNotFitOrDifferFailToLoad) {
    struct Case {
        const char* what;
        size_t offset;
        std::string count;
    };
    // The offsets follow the layout: P sits at 12, after the three header fields; piece 1's K is
    // at 32 and its M at 44; piece 2's K is at 68. A P of 3 promises a piece that the remaining
    // bytes do not hold, and an M of 0 leaves one position without a time.
    const Case cases[] = {
        {"huge P", 12, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"P one too many", 12, std::string("\x03\x00\x00\x00", 4)},
        {"huge K", 32, std::string("\xFF\xFF\xFF\x1F", 4)},
        {"huge M", 44, std::string("\xFF\xFF\xFF\x3F", 4)},
        {"M differs from K", 44, std::string("\x00\x00\x00\x00", 4)},
        {"huge K of the last piece", 68, std::string("\x00\x00\x00\x10", 4)},
    };
    TempFolder folder;
    const std::string path = folder.file("m.vsplit.meta");
    for (const Case& c : cases) {
        std::string bytes = sampleBytes();
        // Only the four count bytes change, so the file keeps its full length and any failure
        // comes from the count checks.
        bytes.replace(c.offset, 4, c.count);
        writeWholeFile(path, bytes);
        SplitFileMeta meta;
        EXPECT_FALSE(meta.load(path)) << c.what;
    }
}
