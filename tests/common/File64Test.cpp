/*
 * Checks File64 against real files in a temporary folder: opening for reading, for writing from
 * empty or for appending, then reading, seeking and skipping with offsets past 32 bits. It also
 * checks the results an unopened object gives. It checks the share rule that readers may share a
 * file while a writer holds it alone, both inside this process and from a forked child. The second
 * and third arguments of open are a read flag and, when writing, an append flag, as the positions
 * after each open show.
 */
#include "common/File64.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

using testsupport::TempFolder;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

namespace {

// Whether another process can open `path` the given way right now (the share modes hold across
// processes, not only inside this one).
bool otherProcessCanOpen(const std::string& path, bool forRead) {
    // The open is tried in a forked child so the share rule is seen across processes. The child
    // reports through its exit code, 0 when open succeeded, and uses _exit so the parent's test
    // state and atexit handlers do not run a second time.
    pid_t child = fork();
    if (child == 0) {
        File64 file;
        _exit(file.open(path.c_str(), forRead, true) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed or was killed counts as unable to open, not as a success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return void.
ino_t inodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_ino;
}

}  // namespace

// A failed open still records the file name, and close after it returns true. A folder is refused
// both for reading and for appending.
TEST(File64, MissingFileForReadFailsAndCloseStillSucceeds) {
    TempFolder folder;
    File64 file;
    EXPECT_FALSE(file.open(folder.file("missing").c_str(), true, false));
    EXPECT_EQ(file.getFileName(), folder.file("missing"));
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.open(folder.path().c_str(), true, false));  // a folder is no file
    EXPECT_FALSE(file.open(folder.path().c_str(), false, true));
}

// Unlike close after a failed open, close on an object never opened returns false; skip and
// seekToEnd must simply do nothing.
TEST(File64, UnopenedObjectReportsNeutralResults) {
    File64 file;
    char byte = 0;
    EXPECT_FALSE(file.write("x", 1));
    EXPECT_EQ(file.read(&byte, 1), 0);
    EXPECT_EQ(file.getPosition(), 0);
    EXPECT_EQ(file.seek(10), -1);
    file.skip(3);
    file.seekToEnd();
    EXPECT_FALSE(file.close());
}

TEST(File64, WriteWithoutAppendEmptiesTheSameFileAndAppendContinues) {
    TempFolder folder;
    const std::string path = folder.file("data.bin");
    writeWholeFile(path, std::string(100, 'a'));
    // The inode is kept so the truncating open later can be shown to reuse the same file.
    ino_t before = inodeOf(path);
    {
        File64 file;
        ASSERT_TRUE(file.open(path.c_str(), false, true));
        // Append mode starts at the end: the 100 existing bytes stay and the 10 written follow,
        // 110 in all.
        EXPECT_EQ(file.getPosition(), 100);
        EXPECT_TRUE(file.write("0123456789", 10));
        EXPECT_TRUE(file.close());
    }
    EXPECT_EQ(readWholeFile(path), std::string(100, 'a') + "0123456789");

    // A descriptor opened earlier sees the file emptied: the write open truncated the existing file
    // instead of removing it and creating another one.
    int earlier = ::open(path.c_str(), O_RDONLY);
    // This descriptor is opened before the truncating open so it can watch the same file shrink.
    ASSERT_GE(earlier, 0);
    File64 file;
    ASSERT_TRUE(file.open(path.c_str(), false, false));
    EXPECT_EQ(file.getPosition(), 0);
    struct stat info {};
    ASSERT_EQ(fstat(earlier, &info), 0);
    // Size 0 through the older descriptor, together with the unchanged inode, proves truncation in
    // place.
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(inodeOf(path), before);
    ::close(earlier);
}

TEST(File64, ReadSeekAndSkip) {
    TempFolder folder;
    const std::string path = folder.file("data.bin");
    writeWholeFile(path, "0123456789");
    File64 file;
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    char bytes[16] = {};
    // Trace: seek(3) returns 3, reading 2 gives "34" and leaves 5, skip(2) moves to 7, and a
    // 16-byte read gets only the 3 left, "789".
    EXPECT_EQ(file.seek(3), 3);
    EXPECT_EQ(file.read(bytes, 2), 2);
    EXPECT_EQ(std::string(bytes, 2), "34");
    file.skip(2);
    EXPECT_EQ(file.read(bytes, 16), 3);
    EXPECT_EQ(std::string(bytes, 3), "789");
    EXPECT_EQ(file.read(bytes, 16), 0);  // end of file
    file.seekToBegin();
    EXPECT_EQ(file.getPosition(), 0);
    file.seekToEnd();
    EXPECT_EQ(file.getPosition(), 10);
    EXPECT_FALSE(file.write("x", 1));  // opened for reading
}

// readAt works without an open file only in the sense that it returns 0; once open, it reads at
// its own offset and leaves the seek position alone.
TEST(File64, ReadAtLeavesThePositionWhereItWas) {
    TempFolder folder;
    const std::string path = folder.file("data.bin");
    writeWholeFile(path, "0123456789");
    File64 file;
    char bytes[16] = {};
    EXPECT_EQ(file.readAt(0, bytes, 4), 0);  // no file yet
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    EXPECT_EQ(file.seek(2), 2);
    // From offset 6 of a 10-byte file only 4 bytes remain, so 4 is returned although 16 were
    // asked.
    EXPECT_EQ(file.readAt(6, bytes, 16), 4);  // fewer at the end of the file
    EXPECT_EQ(std::string(bytes, 4), "6789");
    EXPECT_EQ(file.readAt(10, bytes, 4), 0);
    EXPECT_EQ(file.read(bytes, 3), 3);
    EXPECT_EQ(std::string(bytes, 3), "234");
}

TEST(File64, OffsetsBeyondFourGigabytesOnASparseFile) {
    TempFolder folder;
    const std::string path = folder.file("big.bin");
    // 5 GiB is 5368709120 and 4 GiB is 4294967296, both beyond 32 bits. Only five bytes are
    // written, and the "E" at 5 GiB minus 1 makes the file exactly 5 GiB long.
    const int64_t fiveGiB = int64_t{5} << 30;
    const uint64_t fourGiB = uint64_t{1} << 32;
    {
        File64 file;
        ASSERT_TRUE(file.open(path.c_str(), false, false));
        ASSERT_EQ(file.seek(fourGiB), static_cast<int64_t>(fourGiB));
        ASSERT_TRUE(file.write("WXYZ", 4));
        ASSERT_EQ(file.seek(fiveGiB - 1), fiveGiB - 1);
        ASSERT_TRUE(file.write("E", 1));
        EXPECT_TRUE(file.close());
    }
    File64 file;
    ASSERT_TRUE(file.open(path.c_str(), true, false));
    file.seekToEnd();
    EXPECT_EQ(file.getPosition(), fiveGiB);
    EXPECT_EQ(file.seek(fourGiB), static_cast<int64_t>(fourGiB));
    char bytes[4] = {};
    ASSERT_EQ(file.read(bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, 4), "WXYZ");
    file.seekToBegin();
    // skip takes a 64-bit count too: from 0, 4 GiB plus 2 lands on "YZ".
    file.skip(fourGiB + 2);
    ASSERT_EQ(file.read(bytes, 2), 2);
    EXPECT_EQ(std::string(bytes, 2), "YZ");
}

TEST(File64, ReadersShareAndAWriterHoldsTheFileAlone) {
    TempFolder folder;
    const std::string path = folder.file("shared.bin");
    writeWholeFile(path, "content");
    {
        File64 reader;
        ASSERT_TRUE(reader.open(path.c_str(), true, false));
        File64 secondReader;
        EXPECT_TRUE(secondReader.open(path.c_str(), true, false));
        File64 writer;
        // A truncating open is refused while readers hold the file, and the content check below
        // shows it did not empty the file either.
        EXPECT_FALSE(writer.open(path.c_str(), false, false));  // nor may it empty the file
        EXPECT_TRUE(otherProcessCanOpen(path, true));
        EXPECT_FALSE(otherProcessCanOpen(path, false));
    }
    EXPECT_EQ(readWholeFile(path), "content");
    {
        File64 writer;
        ASSERT_TRUE(writer.open(path.c_str(), false, true));
        File64 second;
        // Once a writer holds the file, neither another writer nor a reader gets it, in this
        // process or another.
        EXPECT_FALSE(second.open(path.c_str(), false, true));
        EXPECT_FALSE(second.open(path.c_str(), true, false));
        EXPECT_FALSE(otherProcessCanOpen(path, false));
        EXPECT_FALSE(otherProcessCanOpen(path, true));
        EXPECT_TRUE(writer.close());
    }
    EXPECT_TRUE(otherProcessCanOpen(path, false));
}

// The second open must release the first file; otherwise the share rule would refuse the later
// write open of first.bin.
TEST(File64, ReopeningAnObjectReleasesTheFileItHeld) {
    TempFolder folder;
    const std::string first = folder.file("first.bin");
    File64 file;
    ASSERT_TRUE(file.open(first.c_str(), false, false));
    ASSERT_TRUE(file.open(folder.file("second.bin").c_str(), false, false));
    File64 other;
    EXPECT_TRUE(other.open(first.c_str(), false, false));
}
