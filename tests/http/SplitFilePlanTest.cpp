// The arithmetic and naming of split-file deliveries: piece counts and spans, start selection by piece
// and by key-frame index, the announced key-frame tables, folder names and the listed pieces.
#include "http/SplitFilePlan.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/IniFile.h"
#include "files/KeyFrameMeta.h"
#include "files/SplitFileMeta.h"
#include "tests/support/TempFolder.h"

namespace {

// Builds one piece's key-frame table from its duration in ms, the byte positions of its key frames
// and their times in ms; the two vectors are moved in, and entry i of each describes the same key
// frame.
KeyFrameMeta pieceIndex(uint32_t duration, std::vector<uint64_t> positions, std::vector<uint32_t> times) {
    KeyFrameMeta index;
    index.duration = duration;
    index.positions = std::move(positions);
    index.times = std::move(times);
    return index;
}

// Three pieces of 60000, 60000 and 30000 ms and A, B, C bytes.
constexpr uint64_t kA = 7000000;
constexpr uint64_t kB = 6500000;
constexpr uint64_t kC = 3100000;

// The three tables are static, so the addresses handed to build stay valid after this function
// returns; the byte sizes kA, kB and kC become each piece's length on the joined timeline.
SplitFileMeta threePieces() {
    // The last key frame of piece 1 sits at 59960 ms, 40 ms before its 60000 ms end, and at a byte
    // position below kA.
    static const KeyFrameMeta first = pieceIndex(60000, {13, 3500000, 6990000}, {0, 30000, 59960});
    static const KeyFrameMeta second = pieceIndex(60000, {13, 120000}, {0, 1000});
    static const KeyFrameMeta third = pieceIndex(30000, {13}, {0});
    return SplitFileMeta::build({{1, &first, kA}, {2, &second, kB}, {3, &third, kC}});
}

}  // namespace

// The cases expect the piece count to be the duration divided by the split length in ms, rounded
// up: 120001 ms at 60 s needs a third piece for its last millisecond, 6000 ms at 2 s gives exactly
// 3, and 86400000 / 60000 gives 1440. A duration of zero or less, or a split length of zero or
// less, gives 0 pieces.
TEST(SplitFilePlan, PieceCountsAndSpans) {
    struct Case {
        int64_t durationMs;
        int splitSeconds;
        int64_t pieces;
    };
    const Case cases[] = {
        {5500, 60, 1},     {0, 60, 0},         {120000, 60, 2}, {120001, 60, 3}, {150000, 60, 3},
        {6000, 2, 3},      {6001, 2, 4},       {1, 2, 1},       {6000, 0, 0},    {6000, -2, 0},
        {-1, 60, 0},       {86400000, 60, 1440},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splitPieceCount(c.durationMs, c.splitSeconds), c.pieces) << c.durationMs << " ms / " << c.splitSeconds;
    }
    // Pieces are numbered from 1: piece n spans (n−1)·split to n·split seconds, so piece 2 at 60 s
    // covers 60 to 120, and piece 1 at 2 s covers 0 to 2.
    const PieceSpan second = splitPieceSpan(2, 60);
    EXPECT_EQ(second.startSeconds, 60);
    EXPECT_EQ(second.endSeconds, 120);
    EXPECT_EQ(splitPieceSpan(1, 2).startSeconds, 0);
    EXPECT_EQ(splitPieceSpan(1, 2).endSeconds, 2);
}

// Expected placement: piece = whole start seconds / split + 1, pieceStartMs =
// (piece−1)·split·1000, and offsetMs the rest. For "90" at 60 s that is piece 2, start 60000,
// offset 30000.
TEST(SplitFilePlan, StartTimesFallIntoPieces) {
    struct Case {
        const char* start;
        int splitSeconds;
        bool located;
        int64_t piece;
        int64_t pieceStartMs;
        int64_t offsetMs;
    };
    // Text that is not a number reads as 0, "3.7" keeps its leading 3, and a start past the file's
    // end still yields a piece number. A negative start, the largest 64-bit value or a split
    // length of 0 is not located.
    const Case cases[] = {
        {"90", 60, true, 2, 60000, 30000},
        {"0", 60, true, 1, 0, 0},
        {"59", 60, true, 1, 0, 59000},
        {"60", 60, true, 2, 60000, 0},
        {"3", 2, true, 2, 2000, 1000},
        {"200", 60, true, 4, 180000, 20000},  // past the end of 150 s: a piece after the last
        {"3.7", 2, true, 2, 2000, 1000},      // whole seconds: the leading number
        {"abc", 60, true, 1, 0, 0},
        {"-5", 60, false, 0, 0, 0},
        {"9223372036854775807", 60, false, 0, 0, 0},
        {"10", 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SplitStart start;
        // ASSERT leaves the test at the first wrong success flag, so fields of a SplitStart that
        // was never filled are never compared.
        ASSERT_EQ(locateSplitStart(splitStartSeconds(c.start), c.splitSeconds, start), c.located) << c.start;
        if (!c.located) continue;
        EXPECT_EQ(start.piece, c.piece) << c.start;
        EXPECT_EQ(start.pieceStartMs, c.pieceStartMs) << c.start;
        EXPECT_EQ(start.offsetMs, c.offsetMs) << c.start;
    }
}

// One placeholder per whole second of the duration, at position 100·i and time i. 5500 ms gives
// seconds 0 to 4, any duration under 1000 ms gives none, and 150000 ms gives 150.
TEST(SplitFilePlan, PlaceholderKeyFramesOnePerWholeSecond) {
    EXPECT_EQ(placeholderKeyFrames(5500),
              (std::vector<AnnouncedKeyFrame>{{0, 0}, {100, 1}, {200, 2}, {300, 3}, {400, 4}}));
    EXPECT_TRUE(placeholderKeyFrames(0).empty());
    EXPECT_TRUE(placeholderKeyFrames(999).empty());
    EXPECT_EQ(placeholderKeyFrames(1000).size(), 1u);
    EXPECT_EQ(placeholderKeyFrames(150000).size(), 150u);
}

// The pieces are laid end to end: each startTime is the sum of the durations before it and each
// byteOffset the sum of the byte sizes before it, so piece 3 starts at 120000 ms and byte kA + kB.
TEST(SplitFilePlan, IndexOfThreePiecesAnnouncesTheirKeyFramesOnOneTimeline) {
    const SplitFileMeta index = threePieces();
    ASSERT_EQ(index.pieces.size(), 3u);
    EXPECT_EQ(index.totalDuration, 150000u);
    EXPECT_EQ(index.totalDuration / 1000, 150u) << "the announced duration";
    const uint32_t starts[] = {0, 60000, 120000};
    const uint64_t offsets[] = {0, kA, kA + kB};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(index.pieces[i].startTime, starts[i]);
        EXPECT_EQ(index.pieces[i].byteOffset, offsets[i]);
    }
    // Each key frame is announced at its piece's byteOffset plus its own position, and at (piece
    // start + its time) / 1000 whole seconds, truncated. For example, 59960 ms becomes 59, and
    // 1000 ms into piece 2 becomes 61.
    EXPECT_EQ(indexKeyFrames(index),
              (std::vector<AnnouncedKeyFrame>{{13, 0},
                                              {3500000, 30},
                                              {6990000, 59},  // 40 ms before the end of piece 1
                                              {kA + 13, 60},
                                              {kA + 120000, 61},  // 1000 ms into piece 2
                                              {kA + kB + 13, 120}}));
}

// The entry chosen is the piece whose span holds the start, and baseMs is that piece's startTime:
// 59999 stays in entry 0 while 60000 moves to entry 1. A start past the total duration, or a
// negative one, falls to the last piece.
TEST(SplitFilePlan, StartSelectionByIndex) {
    const SplitFileMeta index = threePieces();
    struct Case {
        int64_t startMs;
        size_t entry;
        int64_t baseMs;
    };
    const Case cases[] = {
        {90000, 1, 60000},  // 30000 ms into piece 2
        {0, 0, 0},
        {59999, 0, 0},
        {60000, 1, 60000},
        {120000, 2, 120000},
        {200000, 2, 120000},  // past the end: the last piece
        {-5000, 2, 120000},   // negative: the last piece
    };
    for (const Case& c : cases) {
        IndexStart start;
        ASSERT_TRUE(selectIndexStart(index, c.startMs, start)) << c.startMs;
        EXPECT_EQ(start.entry, c.entry) << c.startMs;
        EXPECT_EQ(start.baseMs, c.baseMs) << c.startMs;
    }
    // A lone piece is chosen for a start inside it (3000 of 5000 ms). An index with no pieces
    // gives false.
    static const KeyFrameMeta only = pieceIndex(5000, {13}, {0});
    IndexStart start;
    ASSERT_TRUE(selectIndexStart(SplitFileMeta::build({{1, &only, 1000}}), 3000, start));
    EXPECT_EQ(start.entry, 0u);
    EXPECT_FALSE(selectIndexStart(SplitFileMeta(), 0, start));
}

// The folder is the file path plus ".vsplit", with a non-empty channel as a subfolder inside it.
// The INI file, finish marker and key-frame index are named after the file inside that folder, and
// pieces are named "<number>.ada".
TEST(SplitFilePlan, FolderAndFileNames) {
    const SplitFolder whole = SplitFolder::ofFile("/data/vod/a.mkv", "");
    EXPECT_EQ(whole.folder, "/data/vod/a.mkv.vsplit");
    EXPECT_EQ(whole.name, "a.mkv");
    EXPECT_EQ(whole.iniFile(), "/data/vod/a.mkv.vsplit/a.mkv.ini");
    EXPECT_EQ(whole.finishMarker(), "/data/vod/a.mkv.vsplit/a.mkv.finish");
    EXPECT_EQ(whole.keyFrameIndex(), "/data/vod/a.mkv.vsplit/a.mkv.vsplit.meta");
    EXPECT_EQ(SplitFolder::pieceName(12), "12.ada");
    const SplitFolder channel = SplitFolder::ofFile("/data/vod/a.mkv", "hd");
    EXPECT_EQ(channel.folder, "/data/vod/a.mkv.vsplit/hd");
    EXPECT_EQ(channel.finishMarker(), "/data/vod/a.mkv.vsplit/hd/a.mkv.finish");

    struct Case {
        const char* folder;
        const char* name;
    };
    // The cases expect ofFolder to take the name from the last path component that ends in
    // ".vsplit", with that suffix cut. A channel subfolder or a trailing slash after it is
    // allowed, and a path with no such component, or one with nothing before ".vsplit", gives an
    // empty name.
    const Case cases[] = {
        {"/data/vod/a.mkv.vsplit", "a.mkv"},
        {"/data/vod/a.mkv.vsplit/hd", "a.mkv"},  // a channel's subfolder
        {"/data/vod/a.mkv.vsplit/", "a.mkv"},
        {"a.mkv.vsplit", "a.mkv"},
        {"/data/x.vsplit/b.avi.vsplit", "b.avi"},  // the last such component
        {"/data/vod/a.mkv", ""},
        {"/data/.vsplit/hd", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitFolder::ofFolder(c.folder).name, c.name) << c.folder;
}

// Entry 2 names a path outside the folder and is skipped without counting as a gap. Entry 3 is
// kept; entry 5 is dropped because number 4 is missing. The file name is the part before ';'.
TEST(SplitFilePlan, ListedPiecesStopAtTheFirstGapAndSkipForeignNames) {
    testsupport::TempFolder folder;
    testsupport::writeWholeFile(folder.file("a.mkv.ini"),
                                "[Info]\r\nduration=150000\r\nsplitSeconds=60\r\n"
                                "[Files]\r\n1=1.ada;60000\r\n2=../../conf/startup.xml\r\n3=3.ada;30000\r\n"
                                "5=5.ada\r\n");
    IniFile ini;
    // The test expects load to return 0 on success.
    ASSERT_EQ(ini.load(folder.file("a.mkv.ini")), 0);
    const std::vector<ListedPiece> pieces = listedSplitPieces(ini);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].number, 1u);
    EXPECT_EQ(pieces[0].fileName, "1.ada");
    EXPECT_EQ(pieces[1].number, 3u);
    EXPECT_EQ(pieces[1].fileName, "3.ada");

    // Any single path component is accepted as a piece name, even with spaces or a leading dot.
    // Empty, "." and "..", any slash or backslash, and a newline are refused.
    for (const char* name : {"1.ada", "piece 2.flv", ".hidden"}) EXPECT_TRUE(isSplitPieceFileName(name)) << name;
    for (const char* name : {"", ".", "..", "a/b", "..\\x", "/etc/passwd", "a\nb"}) {
        EXPECT_FALSE(isSplitPieceFileName(name)) << name;
    }
}

// The expected address is the URL path plus ".vsplit/", an optional channel folder and "<n>.ada".
// Spaces, '#', '?', '%' and each non-ASCII byte are percent-encoded while '/' stays, so the '%' in
// "a%b" becomes "%25" and is not read as an escape.
TEST(SplitFilePlan, ClusterPieceAddressesArePercentEncodedPaths) {
    struct Case {
        std::string urlPath;
        std::string channel;
        int64_t piece;
        std::string url;
    };
    const Case cases[] = {
        {"/vodapp/movie.mp4", "", 3, "http://10.0.0.7:8080/vodapp/movie.mp4.vsplit/3.ada"},
        {"/vodapp/movie.mp4", "small", 1, "http://10.0.0.7:8080/vodapp/movie.mp4.vsplit/small/1.ada"},
        {"/vod/my film #2?.mkv", "", 1, "http://10.0.0.7:8080/vod/my%20film%20%232%3F.mkv.vsplit/1.ada"},
        {"/vod/\xC3\xA9t\xC3\xA9.avi", "", 12, "http://10.0.0.7:8080/vod/%C3%A9t%C3%A9.avi.vsplit/12.ada"},
        {"/vod/a%b.mkv", "", 1, "http://10.0.0.7:8080/vod/a%25b.mkv.vsplit/1.ada"},
    };
    for (const Case& c : cases) EXPECT_EQ(clusterPieceUrl("10.0.0.7", 8080, c.urlPath, c.channel, c.piece), c.url);
}
