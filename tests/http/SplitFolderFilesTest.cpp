// The split folder on disk: the channel's subfolder inside the file's own, the INI file changed only
// under its lock file, the piece entries that name files in the folder, the finish marker, and one
// piece request in flight at a time.
#include "http/SplitFolderFiles.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http/SplitPieceGate.h"
#include "tests/support/TempFolder.h"

namespace {

using testsupport::readWholeFile;
using testsupport::writeWholeFile;

// True when stat succeeds, for a folder as well as a file.
bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Counts each call in *asked, so a test can tell whether the duration was asked for again.
std::optional<int64_t> fixedDuration(int64_t value, int* asked) {
    ++*asked;
    return value;
}

}  // namespace

// The channel subfolder is created on open. Channels holding "..", a leading slash or a backslash
// are refused, and the refused "../x" must leave no folder x beside the file.
TEST(SplitFolderFiles, ChannelSubfolderStaysInsideTheFilesFolder) {
    testsupport::TempFolder folder;
    const std::string file = folder.file("a.mkv");
    const std::optional<SplitFolder> plain = openSplitFolder(file, "");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->folder, file + ".vsplit");
    EXPECT_EQ(plain->name, "a.mkv");
    const std::optional<SplitFolder> small = openSplitFolder(file, "small");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->folder, file + ".vsplit/small");
    EXPECT_TRUE(exists(small->folder));
    for (const char* channel : {"../x", "..", "/etc", "a\\b", "x/../../y"}) {
        EXPECT_FALSE(openSplitFolder(file, channel)) << channel;
    }
    EXPECT_FALSE(exists(folder.file("x")));

    // A plain file name inside the folder is accepted; a parent step, an absolute path, an empty
    // name or a subfolder is refused.
    EXPECT_TRUE(splitPiecePath(*plain, "1.ada"));
    for (const char* name : {"../a.mkv", "/etc/passwd", "..", "", "sub/1.ada"}) {
        EXPECT_FALSE(splitPiecePath(*plain, name)) << name;
    }
}

TEST(SplitFolderFiles, InfoIsAskedOnceAndKeptWithTheTransferProgramsEntries) {
    testsupport::TempFolder folder;
    const SplitFolder split = *openSplitFolder(folder.file("a.mkv"), "");
    // The transfer program's entry, as it writes it, is there before the server's first look.
    writeWholeFile(split.iniFile(), "[Files]\r\n1=1.ada;2000\r\n");
    int asked = 0;
    const auto seconds = []() -> std::optional<int> { return 2; };
    // The first read takes 6023 ms from the callback and 2 s from seconds. The second read still
    // returns 6023 although its callback would answer 1, and asked stays 1, so the first values
    // were stored and reused.
    std::optional<SplitInfo> info = readSplitInfo(split, [&] { return fixedDuration(6023, &asked); }, seconds);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->durationMs, 6023);
    EXPECT_EQ(info->splitSeconds, 2);
    info = readSplitInfo(split, [&] { return fixedDuration(1, &asked); }, seconds);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->durationMs, 6023);
    EXPECT_EQ(asked, 1);
    // The new entry is added after the transfer program's entry 1, and the lock file beside the
    // INI file is still there afterwards.
    addSplitPieceEntry(split, 2, "2.ada");
    const std::vector<ListedPiece> listed = readListedPieces(split);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].fileName, "1.ada");
    EXPECT_EQ(listed[1].fileName, "2.ada");
    EXPECT_TRUE(exists(split.iniFile() + ".lock"));

    // A failed ask answers nothing and writes nothing; so does a split length that cannot cut.
    const SplitFolder other = *openSplitFolder(folder.file("b.mkv"), "");
    // A callback that answers nothing yields no info and creates no INI file. A stored
    // splitSeconds of 0 also yields nothing, even though a duration is present.
    EXPECT_FALSE(readSplitInfo(other, [] { return std::optional<int64_t>(); }, seconds));
    EXPECT_FALSE(exists(other.iniFile()));
    writeWholeFile(other.iniFile(), "[Info]\r\nduration=5000\r\nsplitSeconds=0\r\n");
    EXPECT_FALSE(readSplitInfo(other, [&] { return fixedDuration(1, &asked); }, seconds));
}

TEST(SplitFolderFiles, EntriesWaitForTheLockTheTransferProgramHolds) {
    testsupport::TempFolder folder;
    const SplitFolder split = *openSplitFolder(folder.file("a.mkv"), "");
    // An exclusive flock on "<ini>.lock" plays the transfer program, so the writer thread must
    // block inside addSplitPieceEntry until it is released.
    const int fd = ::open((split.iniFile() + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<bool> added{false};
    std::thread writer([&] {
        addSplitPieceEntry(split, 1, "1.ada");
        added = true;
    });
    // After 200 ms, a writer that ignored the lock would already have set added.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(added.load());
    // What the lock holder saves meanwhile is kept by the waiting writer.
    writeWholeFile(split.iniFile(), "[Files]\r\n2=2.ada;1500\r\n");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // Both entries can only be present if the writer read the INI file after the lock was
    // released, keeping what the holder saved meanwhile.
    writer.join();
    const std::string ini = readWholeFile(split.iniFile());
    EXPECT_NE(ini.find("1=1.ada"), std::string::npos) << ini;
    EXPECT_NE(ini.find("2=2.ada"), std::string::npos) << ini;
}

// The marker is written only when pieces 1 to count all exist: with piece 2 missing nothing
// appears, and once it exists the marker does. A count of 0 marks the folder finished at once.
TEST(SplitFolderFiles, FinishMarkerOnlyWhenEveryPieceIsThere) {
    testsupport::TempFolder folder;
    const SplitFolder split = *openSplitFolder(folder.file("a.mkv"), "small");
    writeWholeFile(split.folder + "/1.ada", "x");
    writeWholeFile(split.folder + "/3.ada", "x");
    markSplitFolderFinished(split, 3);
    EXPECT_FALSE(exists(split.finishMarker()));
    writeWholeFile(split.folder + "/2.ada", "x");
    markSplitFolderFinished(split, 3);
    EXPECT_TRUE(exists(split.finishMarker()));
    EXPECT_EQ(split.finishMarker(), folder.file("a.mkv.vsplit/small/a.mkv.finish"));
    // No piece at all: a file of no duration is finished at once.
    const SplitFolder empty = *openSplitFolder(folder.file("b.mkv"), "");
    markSplitFolderFinished(empty, 0);
    EXPECT_TRUE(exists(empty.finishMarker()));
}

// The gate is one shared instance. The first caller for a path runs its maker, and while it runs,
// callers for the same path get kPending without running theirs. Once the file exists, calls
// answer kPresent and made stays 1.
TEST(SplitPieceGate, OneRequestPerPieceInFlightTheOthersFindItPending) {
    testsupport::TempFolder folder;
    SplitPieceGate& gate = SplitPieceGate::instance();
    const std::string piece = folder.file("1.ada");
    std::atomic<int> made{0};
    std::atomic<bool> release{false};
    SplitPieceGate::Piece first = SplitPieceGate::Piece::kMissing;
    std::thread delivery([&] {
        first = gate.makeUnlessPending(piece, [&] {
            ++made;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            writeWholeFile(piece, "piece");
            return true;
        });
    });
    // Waits until the maker has started, so the path is known to be in flight before the other
    // callers ask.
    ASSERT_TRUE(testsupport::eventually([&] { return made.load() == 1; }));
    // The others neither make it again nor wait: they look again later.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gate.makeUnlessPending(piece, [&] { return ++made > 0; }), SplitPieceGate::Piece::kPending);
    }
    // Lets the maker write the piece and return.
    release = true;
    delivery.join();
    EXPECT_EQ(first, SplitPieceGate::Piece::kPresent);
    EXPECT_EQ(gate.makeUnlessPending(piece, [&] { return ++made > 0; }), SplitPieceGate::Piece::kPresent);
    EXPECT_EQ(made.load(), 1);

    // A failed request leaves the next caller to try once itself.
    const std::string other = folder.file("2.ada");
    // A maker answering false gives kMissing. One answering true without creating the file also
    // gives kMissing, so the result follows the file on disk, not the maker's answer.
    EXPECT_EQ(gate.makeUnlessPending(other, [] { return false; }), SplitPieceGate::Piece::kMissing);
    EXPECT_EQ(gate.makeUnlessPending(other, [] { return true; }), SplitPieceGate::Piece::kMissing) << "no file made";
}

TEST(SplitPieceGate, PieceAskedForAheadIsPendingUntilItComes) {
    testsupport::TempFolder folder;
    SplitPieceGate& gate = SplitPieceGate::instance();
    const std::string piece = folder.file("2.ada");
    int asked = 0;
    // Only the first request ahead for a path runs its maker, so asked ends at 1. Until the file
    // appears, makeUnlessPending answers kPending without running its own maker, and afterwards
    // kPresent with made still 0.
    gate.requestAhead(piece, [&] { return ++asked > 0; }, 60000);
    gate.requestAhead(piece, [&] { return ++asked > 0; }, 60000);
    EXPECT_EQ(asked, 1);
    int made = 0;
    EXPECT_EQ(gate.makeUnlessPending(piece, [&] { return ++made > 0; }), SplitPieceGate::Piece::kPending);
    EXPECT_TRUE(gate.pending(piece));
    writeWholeFile(piece, "piece");  // the transfer program's cut
    EXPECT_EQ(gate.makeUnlessPending(piece, [&] { return ++made > 0; }), SplitPieceGate::Piece::kPresent);
    EXPECT_EQ(made, 0);
}
