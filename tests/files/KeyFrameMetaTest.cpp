/*
 * Tests saving and loading the keyframe index side file, whose name is the FLV path with "c.meta"
 * appended. The tests cover its exact little-endian layout, round trips with full and empty lists,
 * loads that fail on truncated files or counts that do not fit, and an index ignored when it is
 * older than its FLV. They also check that a save replaces the file completely and that a save
 * into a missing folder logs a line. sampleIndex and kSampleBytes describe the same index in two
 * forms, and age moves modification times back so each test controls which file is newer.
 */
#include "files/KeyFrameMeta.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/time.h>

using testsupport::readWholeFile;
using testsupport::TempFolder;
using testsupport::writeWholeFile;

namespace {

// The second position is above 2^32, which shows that positions are stored in eight bytes and not
// four. The two lists have the same length, as a load requires.
KeyFrameMeta sampleIndex() {
    KeyFrameMeta index;
    index.duration = 0x01020304;
    index.audioOnly = 0;
    index.firstAudioPos = 154 + 300;
    index.firstVideoPos = 154;
    index.positions = {158, 0x1'0000'0010ULL};
    index.times = {0, 2000};
    return index;
}

// c.meta of sampleIndex(): every integer little-endian.
const unsigned char kSampleBytes[] = {
    0x04, 0x03, 0x02, 0x01,                          // duration
    0xC6, 0x01, 0x00, 0x00,                          // firstAudioPos 454
    0x9A, 0x00, 0x00, 0x00,                          // firstVideoPos 154
    0x00,                                            // audioOnly
    0x02, 0x00, 0x00, 0x00,                          // N
    0x9E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 158
    0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x100000010: beyond 4 GiB
    0x02, 0x00, 0x00, 0x00,                          // M
    0x00, 0x00, 0x00, 0x00,                          // 0
    0xD0, 0x07, 0x00, 0x00,                          // 2000
};

// Uses the length from sizeof so that the zero bytes inside the table are kept in the string.
std::string sampleBytes() { return std::string(reinterpret_cast<const char*>(kSampleBytes), sizeof(kSampleBytes)); }

// Uses EXPECT rather than ASSERT so that every field that differs is reported, not only the first
// one.
void expectSame(const KeyFrameMeta& a, const KeyFrameMeta& b) {
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.audioOnly, b.audioOnly);
    EXPECT_EQ(a.firstAudioPos, b.firstAudioPos);
    EXPECT_EQ(a.firstVideoPos, b.firstVideoPos);
    EXPECT_EQ(a.positions, b.positions);
    EXPECT_EQ(a.times, b.times);
}

// Sets a file's modification time `secondsAgo` seconds into the past.
void age(const std::string& path, int secondsAgo) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Both access time and modification time are moved back by the same amount, and the
    // microseconds from gettimeofday are kept.
    struct timeval times[2] = {now, now};
    times[0].tv_sec -= secondsAgo;
    times[1].tv_sec -= secondsAgo;
    // An ASSERT inside a void helper returns only from the helper, so the calling test carries on
    // even when utimes fails.
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

}  // namespace

TEST(KeyFrameMetaTest, SideFileNameAppendsCmetaWithoutDot) {
    EXPECT_EQ(keyFrameMetaPath("/data/a.flv"), "/data/a.flvc.meta");
}

TEST(KeyFrameMetaTest, NewIndexAndClone) {
    KeyFrameMeta fresh;
    EXPECT_EQ(fresh.duration, 0u);
    EXPECT_EQ(fresh.audioOnly, 0);
    EXPECT_EQ(fresh.firstAudioPos, 0xFFFFFFFFu);
    EXPECT_EQ(fresh.firstVideoPos, 0xFFFFFFFFu);
    EXPECT_TRUE(fresh.positions.empty());

    KeyFrameMeta original = sampleIndex();
    // The clone is a deep copy: changing the original's list and duration afterwards must leave
    // the copy equal to sampleIndex().
    std::unique_ptr<KeyFrameMeta> copy = original.clone();
    original.positions.push_back(1);
    original.duration = 0;
    expectSame(*copy, sampleIndex());
}

TEST(KeyFrameMetaTest, SavesTheLittleEndianLayoutAndLoadsItBack) {
    TempFolder folder;
    const std::string flv = folder.file("a.flv");
    writeWholeFile(flv, "FLV");
    // Makes the FLV ten seconds older, so that the index written next is newer than it and is not
    // rejected as stale when it is loaded.
    age(flv, 10);
    ASSERT_TRUE(SaveKeyFrameMeta(flv, sampleIndex()));
    EXPECT_EQ(readWholeFile(folder.file("a.flvc.meta")), sampleBytes());
    std::unique_ptr<KeyFrameMeta> loaded = LoadKeyFrameMeta(flv);
    ASSERT_NE(loaded, nullptr);
    expectSame(*loaded, sampleIndex());
}

TEST(KeyFrameMetaTest, EmptyListsRoundTrip) {
    TempFolder folder;
    const std::string flv = folder.file("audio.flv");
    KeyFrameMeta index;
    index.audioOnly = 1;
    index.duration = 5000;
    ASSERT_TRUE(SaveKeyFrameMeta(flv, index));
    // With both lists empty the file holds only the fixed fields and the two counts: 4+4+4+1+4+4 =
    // 21 bytes.
    EXPECT_EQ(readWholeFile(keyFrameMetaPath(flv)).size(), 21u);
    std::unique_ptr<KeyFrameMeta> loaded = LoadKeyFrameMeta(flv);
    ASSERT_NE(loaded, nullptr);
    expectSame(*loaded, index);
}

TEST(KeyFrameMetaTest, MissingFileLoadsAsNullSilently) {
    TempFolder folder;
    testsupport::LogCapture log;
    EXPECT_EQ(LoadKeyFrameMeta(folder.file("none.flv")), nullptr);
    EXPECT_EQ(log.text(), "");
}

TEST(KeyFrameMetaTest, FileCutAnywhereLoadsAsNull) {
    TempFolder folder;
    const std::string flv = folder.file("a.flv");
    const std::string bytes = sampleBytes();
    // Tries every proper prefix of the sample, from 0 bytes up to the full length minus one, and
    // each one must load as null.
    for (size_t length = 0; length < bytes.size(); ++length) {
        writeWholeFile(keyFrameMetaPath(flv), bytes.substr(0, length));
        EXPECT_EQ(LoadKeyFrameMeta(flv), nullptr) << "cut at " << length;
    }
}

// Counts are held against the bytes that remain, so a damaged file never makes the loader allocate
// for billions of items (the sanitizers of the test build would report such an allocation).
TEST(KeyFrameMetaTest, CountsThatDoNotFitOrDifferLoadAsNull) {
    struct Case {
        const char* what;
        size_t offset;        // where the count is patched
        std::string count;    // little-endian
    };
    // Offset 13 is N, after duration, the two positions and the flag (4+4+4+1). Offset 33 is M,
    // after N and two 8-byte positions (13+4+16).
    const Case cases[] = {
        {"huge N", 13, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"N one too many", 13, std::string("\x03\x00\x00\x00", 4)},
        {"huge M", 33, std::string("\xFF\xFF\xFF\x7F", 4)},
        {"M one less than N", 33, std::string("\x01\x00\x00\x00", 4)},
    };
    TempFolder folder;
    const std::string flv = folder.file("a.flv");
    for (const Case& c : cases) {
        std::string bytes = sampleBytes();
        bytes.replace(c.offset, 4, c.count);
        writeWholeFile(keyFrameMetaPath(flv), bytes);
        testsupport::LogCapture log;
        EXPECT_EQ(LoadKeyFrameMeta(flv), nullptr) << c.what;
        EXPECT_TRUE(log.contains("exit LoadKeyFrameMeta because of read file error")) << c.what;
    }
}

// The FLV file was written again after its index: the index describes other bytes.
TEST(KeyFrameMetaTest, IndexOlderThanItsFlvIsIgnored) {
    TempFolder folder;
    const std::string flv = folder.file("a.flv");
    writeWholeFile(flv, "FLV");
    ASSERT_TRUE(SaveKeyFrameMeta(flv, sampleIndex()));
    // The index is now five seconds older than the freshly written FLV, so it is rejected. After
    // the FLV is aged ten seconds, the index is newer again and loads.
    age(keyFrameMetaPath(flv), 5);
    EXPECT_EQ(LoadKeyFrameMeta(flv), nullptr);
    age(flv, 10);
    EXPECT_NE(LoadKeyFrameMeta(flv), nullptr);
}

TEST(KeyFrameMetaTest, SaveReplacesTheWholeFileAndLeavesNoTemporary) {
    TempFolder folder;
    const std::string flv = folder.file("a.flv");
    // A 4096-byte leftover index has to shrink to 21 bytes, so the save cannot leave old bytes
    // behind after the new ones.
    writeWholeFile(keyFrameMetaPath(flv), std::string(4096, 'x'));
    KeyFrameMeta empty;
    ASSERT_TRUE(SaveKeyFrameMeta(flv, empty));
    EXPECT_EQ(readWholeFile(keyFrameMetaPath(flv)).size(), 21u);
    int entries = 0;
    // No FLV is written in this test, so the side file must be the only entry in the folder and no
    // temporary file may be left over.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(KeyFrameMetaTest, SaveIntoAMissingFolderFailsWithALogLine) {
    TempFolder folder;
    testsupport::LogCapture log;
    EXPECT_FALSE(SaveKeyFrameMeta(folder.file("no/such/a.flv"), sampleIndex()));
    // The log line names the side file path, with "c.meta" appended, not the FLV path that was
    // passed in.
    EXPECT_TRUE(log.contains("open for saving " + folder.file("no/such/a.flvc.meta") + " error"));
}
