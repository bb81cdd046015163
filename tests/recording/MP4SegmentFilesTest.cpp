// The segment files of MP4 recordings: names and numbering, box lines and conf records.
#include "recording/MP4SegmentFiles.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// True when anything exists at the path; the tests use it to check which segment files a call
// deleted or kept.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Copies the bytes into a string, keeping embedded zero bytes, so binary conf records can be
// compared and joined with string operations.
std::string bytesOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(MP4SegmentFiles, BaseEndsAtTheLastDotOfTheFileName) {
    // Each pair is a target path and the base its segment names start with; a segment's name is
    // that base, its number, then "box", "data" or "conf".
    const std::pair<const char*, const char*> cases[] = {
        {"/rec/a.mp4", "/rec/a."},
        {"/rec/a.b.mp4", "/rec/a.b."},
        {"/rec/a", "/rec/a"},              // no dot: the segments follow the path directly
        {"/rec.d/a", "/rec.d/a"},          // a dot of a folder is not the file's
        {"a.mp4", "a."},
    };
    for (const auto& c : cases) EXPECT_EQ(segmentBase(c.first), c.second) << c.first;
    // Traced: base "/rec/a." plus number 3 plus each kind gives the three names below.
    const MP4SegmentPaths paths = segmentPaths("/rec/a.mp4", 3);
    EXPECT_EQ(paths.box, "/rec/a.3box");
    EXPECT_EQ(paths.data, "/rec/a.3data");
    EXPECT_EQ(paths.conf, "/rec/a.3conf");
}

// The next number is one above the highest number among files named base, number, kind; a base
// with no segments starts at 1.
TEST(MP4SegmentFiles, NumberingContinuesAfterTheHighestSegmentOfTheTargetOnly) {
    struct Case {
        const char* target;
        std::vector<const char*> files;
        int next;
    };
    // Traced on the third case: 12, 9 and 2 are read as numbers, so 12 + 1 = 13. In the last case
    // only "x.1data" fits: "b.4" is no number, "4x" is followed by no kind, and "y." is another
    // base, so the answer is 2.
    const Case cases[] = {
        {"x.mp4", {}, 1},
        {"x.mp4", {"x.1data", "x.3data"}, 4},                   // 2 was deleted
        {"x.mp4", {"x.12data", "x.9data", "x.2box"}, 13},       // numbers, not text order; data files count
        {"a.b.mp4", {"a.b.1data", "a.b.2data", "a.1data"}, 3},   // several dots: after the last one
        {"rec", {"rec1data", "rec2data", "rec.5data"}, 3},       // no dot
        {"[live_ch]_20240101.mp4", {"[live_ch]_20240101.7data", "[live_ch]_20240102.9data"}, 8},
        {"x.mp4", {"x.1data", "x.b.4data", "x.4xdata", "y.5data"}, 2},  // other targets' files
    };
    for (const Case& c : cases) {
        // A new folder for each case, so files written for one case never count in the next.
        testsupport::TempFolder scratch;
        // Every file gets 31 bytes, more than the 24 at which a listing drops a segment.
        for (const char* name : c.files) writeWholeFile(scratch.file(name), "0123456789012345678901234567890");
        EXPECT_EQ(nextSegmentNumber(scratch.file(c.target)), c.next) << c.target;
    }
}

TEST(MP4SegmentFiles, ListingDropsSegmentsOfTwentyFourBytesOrLess) {
    testsupport::TempFolder folder;
    const std::string target = folder.file("a.mp4");
    // Segment 2's data file has 24 bytes and the others' have 25; the listing keeps 25 and drops
    // 24, and it deletes all three files of a dropped segment.
    for (int number : {1, 2, 4}) {
        const MP4SegmentPaths paths = segmentPaths(target, number);
        writeWholeFile(paths.data, std::string(number == 2 ? 24 : 25, 'd'));
        writeWholeFile(paths.box, "v1size=25\ttime=0\t0\n");
        writeWholeFile(paths.conf, "conf");
    }
    EXPECT_EQ(listSegments(target), (std::vector<int>{1, 4}));
    const MP4SegmentPaths empty = segmentPaths(target, 2);
    EXPECT_FALSE(exists(empty.data) || exists(empty.box) || exists(empty.conf));
    EXPECT_TRUE(exists(segmentPaths(target, 4).conf));
}

TEST(MP4SegmentFiles, BoxLinesAreReadUpToTheFirstTornOrMalformedLine) {
    // The line holds the kind letter, 1 or 0 for a sync sample, the size, then two times; audio
    // always gets sync 1 and 1024 for both times.
    EXPECT_EQ(formatVideoBoxLine(true, 1234, 1080, 1000), "v1size=1234\ttime=1080\t1000\n");
    EXPECT_EQ(formatVideoBoxLine(false, 7, -5, -40), "v0size=7\ttime=-5\t-40\n");
    EXPECT_EQ(formatAudioBoxLine(371), "a1size=371\ttime=1024\t1024\n");

    testsupport::TempFolder folder;
    const std::string path = folder.file("a.1box");
    // Each expected count is the number of lines read before the first torn or invalid one; the
    // fourth case shows that a valid line after a bad one is never reached.
    const std::pair<std::string, int> cases[] = {
        {"v1size=10\ttime=5\t5\na1size=3\ttime=1024\t1024\n", 2},
        {"v1size=10\ttime=5\t5\nv0size=11\ttime=6", 1},            // torn by a kill
        {"v1size=10\ttime=5\t5\nv0size=0\ttime=6\t6\n", 1},        // an empty sample is no sample
        {"v1size=10\ttime=5\t5\nv0size=-3\ttime=6\t6\nv0size=1\ttime=7\t7\n", 1},
        {"v1size=10\ttime=5\t5\nv0size=99999999\ttime=6\t6\n", 1},  // beyond any frame
        {"v1size=10\ttime=5\t5\nv0size=9\ttime=6\t-9223372036854775807\n", 1},  // beyond any stream time
        {"a1size=3\ttime=1024\t0\n", 0},                               // audio without duration
        {"garbage\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        writeWholeFile(path, c.first);
        FILE* box = std::fopen(path.c_str(), "r");
        ASSERT_NE(box, nullptr);
        MP4BoxLine line;
        int count = 0;
        while (readBoxLine(box, &line)) ++count;
        std::fclose(box);
        EXPECT_EQ(count, c.second) << c.first;
    }
    // The second line starts with 'x', which the test expects to be parsed as an audio line.
    writeWholeFile(path, "v0size=10\ttime=45\t5\nx1size=3\ttime=1024\t1024\n");
    FILE* box = std::fopen(path.c_str(), "r");
    MP4BoxLine line;
    ASSERT_TRUE(readBoxLine(box, &line));
    EXPECT_TRUE(line.video);
    EXPECT_FALSE(line.sync);
    EXPECT_EQ(line.size, 10u);
    EXPECT_EQ(line.first, 45);
    EXPECT_EQ(line.second, 5);
    ASSERT_TRUE(readBoxLine(box, &line));
    EXPECT_FALSE(line.video) << "anything but 'v' is audio";
    EXPECT_EQ(line.second, 1024);
    std::fclose(box);
}

TEST(MP4SegmentFiles, ConfRecordsGiveTheFirstConfigurationOfEachKind) {
    // The SPS and PPS carry a four-byte 0 0 0 1 start code, which the reader strips.
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0D};
    const uint8_t otherSps[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1F};
    const uint8_t pps[] = {0, 0, 0, 1, 0x68, 0xCE};
    const uint8_t aac[] = {0x12, 0x10};
    // The first four bytes are a big-endian length covering tag and payload: 4 + 2 = 6, making a
    // 10-byte record.
    EXPECT_EQ(bytesOf(confRecord("aac=", aac, 2)), std::string("\0\0\0\x06" "aac=\x12\x10", 10));

    testsupport::TempFolder folder;
    const std::string path = folder.file("a.1conf");
    std::string records;
    // The "xyz=" record has an unknown tag and the second "sps=" comes after the first; neither
    // shows up in the result.
    for (const std::vector<uint8_t>& record :
         {confRecord("xyz=", aac, 2), confRecord("sps=", sps, sizeof(sps)), confRecord("pps=", pps, sizeof(pps)),
          confRecord("sps=", otherSps, sizeof(otherSps)), confRecord("aac=", aac, 2)}) {
        records += bytesOf(record);
    }
    writeWholeFile(path, records);
    MP4DecoderConfig config;
    readConf(path, &config);
    EXPECT_EQ(config.sps, std::vector<uint8_t>(sps + 4, sps + sizeof(sps))) << "the first SPS, without start code";
    EXPECT_EQ(config.pps, std::vector<uint8_t>(pps + 4, pps + sizeof(pps)));
    EXPECT_EQ(config.audioConfig, std::vector<uint8_t>(aac, aac + 2));

    // A record cut off ends the reading; what was read stays, and a second file fills only the rest.
    writeWholeFile(path, bytesOf(confRecord("aac=", aac, 2)) + bytesOf(confRecord("sps=", sps, sizeof(sps))).substr(0, 9));
    MP4DecoderConfig cut;
    readConf(path, &cut);
    EXPECT_TRUE(cut.hasAudio());
    EXPECT_FALSE(cut.hasVideo());
    // The trailing length 2 has no bytes after it; the SPS and PPS before it are still read, and
    // the audio config from the earlier read stays.
    writeWholeFile(path, bytesOf(confRecord("sps=", sps, sizeof(sps))) + bytesOf(confRecord("pps=", pps, sizeof(pps))) +
                             std::string("\0\0\0\x02", 4));
    readConf(path, &cut);
    EXPECT_TRUE(cut.hasVideo());
    // Reading a file that does not exist leaves the configuration already filled unchanged.
    readConf(folder.file("missing"), &cut);
    EXPECT_TRUE(cut.hasVideo() && cut.hasAudio());
}

}  // namespace
