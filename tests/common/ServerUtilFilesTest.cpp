/*
 * Tests ServerUtil's file helpers against a fresh TempFolder for each test: folder creation and
 * its error codes, file size, exact-length reads and writes, recursive listing that stops at
 * links, and the list of mounted drives. The two local helpers turn results into plain values, a
 * folder check through stat and one text line per FileEntry, so expectations can be compared as
 * strings. The drive test reads the host's real mounts and needs "/" among them.
 */
#include "common/ServerUtil.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using testsupport::TempFolder;
using testsupport::writeWholeFile;

namespace {

// stat follows links, so a link to a folder also counts; a path stat cannot read gives false.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> describe(const std::vector<FileEntry>& entries, const std::string& base) {
    std::vector<std::string> lines;
    for (const FileEntry& entry : entries) {
        // Each line is "type relative-path name", for example "1 media a.flv"; cutting base.size()
        // characters assumes every entry path starts with the temp folder.
        lines.push_back(std::to_string(entry.type) + " " + entry.path.substr(base.size()) + " " + entry.name);
    }
    return lines;
}

}  // namespace

TEST(ServerUtilFiles, CreateDirectoriesMakesEveryFolderAlongThePath) {
    TempFolder folder;
    EXPECT_EQ(ServerUtil::createDirectories(folder.file("a/b/c")), 0);
    EXPECT_TRUE(isDirectory(folder.file("a/b/c")));
    // With a trailing slash, and with every folder already there, the call still reports 0.
    EXPECT_EQ(ServerUtil::createDirectories(folder.file("a/b/c/")), 0);  // existing: nothing changes
    EXPECT_TRUE(isDirectory(folder.file("a/b/c")));

    // A relative path creates its first folder too.
    char* current = get_current_dir_name();
    std::string previous = current;
    free(current);
    // chdir changes the folder for the whole process, so it is restored before any expectation
    // that could end the test.
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
    // The result is not checked here; the isDirectory check after the folder is restored tells
    // whether it worked.
    ServerUtil::createDirectories("x/y");
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_TRUE(isDirectory(folder.file("x/y")));
}

// A folder that cannot be made is told by the error of the first one along the path that failed (a full
// disk's ENOSPC), not by the ENOENT of those below it; a path that ends in a file is no folder.
TEST(ServerUtilFiles, CreateDirectoriesTellsTheErrorOfTheFirstFolderItCouldNotMake) {
    TempFolder folder;
    writeWholeFile(folder.file("file"), "x");
    // One character over NAME_MAX makes the very first folder fail, so the expected code is
    // ENAMETOOLONG rather than the ENOENT that "b" and "c" would give.
    const std::string tooLong(NAME_MAX + 1, 'n');
    const std::pair<std::string, int> cases[] = {
        {folder.file(tooLong + "/b/c"), ENAMETOOLONG},
        {folder.file("file/b"), ENOTDIR},
        {folder.file("file"), ENOTDIR},
    };
    for (const auto& [path, error] : cases) {
        // The failing path is printed relative to the temp folder to keep the message short.
        EXPECT_EQ(ServerUtil::createDirectories(path), error) << path.substr(folder.path().size());
    }
}

TEST(ServerUtilFiles, FileSizeAndWholeReadsAndWrites) {
    TempFolder folder;
    const std::string path = folder.file("f");
    // The file does not exist yet, and the size reported for it is 0.
    EXPECT_EQ(ServerUtil::getFileSize(path), 0);
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(ServerUtil::writeFully(out, "hello world", 11));
    // A zero-length write with a null pointer counts as success.
    EXPECT_TRUE(ServerUtil::writeFully(out, nullptr, 0));
    fclose(out);
    EXPECT_EQ(ServerUtil::getFileSize(path), 11);

    FILE* in = fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[16] = {};
    EXPECT_TRUE(ServerUtil::readFully(in, buffer, 5));
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // Asking for 16 bytes when only 6 remain must fail rather than return a short read.
    EXPECT_FALSE(ServerUtil::readFully(in, buffer, 16));  // only 6 bytes left
    fclose(in);
    // A null stream fails for both directions rather than crashing.
    EXPECT_FALSE(ServerUtil::readFully(nullptr, buffer, 1));
    EXPECT_FALSE(ServerUtil::writeFully(nullptr, buffer, 1));
}

TEST(ServerUtilFiles, ListFilesWalksFoldersAndDoesNotFollowLinks) {
    TempFolder folder;
    ServerUtil::createDirectories(folder.file("media/sub/deeper"));
    writeWholeFile(folder.file("media/a.flv"), "a");
    writeWholeFile(folder.file("media/sub/b.mp4"), "b");
    writeWholeFile(folder.file("media/sub/deeper/c.flv"), "c");
    // The link points back to "media", so a listing that followed links would never end.
    ASSERT_EQ(symlink(folder.file("media").c_str(), folder.file("media/sub/loop").c_str()), 0);

    std::vector<FileEntry> flat;
    ServerUtil::listFiles(&flat, folder.file("media/*"), false);
    std::vector<std::string> lines = describe(flat, folder.path());
    // Listing order is not fixed, so lines are sorted before comparing; type 1 marks the files and
    // type 2 the folders in these expectations.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"1 media a.flv", "2 media sub"}));

    std::vector<FileEntry> all;
    ServerUtil::listFiles(&all, folder.file("media/*"), true);
    lines = describe(all, folder.path());
    // Six entries: a.flv, sub, b.mp4, deeper, c.flv and loop; the loop link appears as an entry
    // but is not entered.
    ASSERT_EQ(lines.size(), 6u);
    // Each folder's contents come right after the folder's own entry.
    auto sub = std::find(lines.begin(), lines.end(), "2 media sub");
    ASSERT_NE(sub, lines.end());
    // The four lines after "sub" must be exactly its own subtree, which shows that deeper's c.flv
    // also sits inside that block.
    std::vector<std::string> inside(sub + 1, sub + 5);
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::string>{"1 media/sub b.mp4", "1 media/sub/deeper c.flv", "2 media/sub deeper",
                                                "2 media/sub loop"}));

    std::vector<FileEntry> matching;
    ServerUtil::listFiles(&matching, folder.file("media/*.flv"), false);
    EXPECT_EQ(describe(matching, folder.path()), (std::vector<std::string>{"1 media a.flv"}));
    // A folder that does not exist adds nothing, and the earlier entry stays because listFiles
    // appends.
    ServerUtil::listFiles(&matching, folder.file("missing/*"), true);
    EXPECT_EQ(matching.size(), 1u);  // nothing added, nothing cleared
}

TEST(ServerUtilFiles, DrivesAreTheMountedFileSystemsWithSizes) {
    std::vector<DriveEntry> drives;
    ServerUtil::listDrives(&drives);
    auto root = std::find_if(drives.begin(), drives.end(), [](const DriveEntry& d) { return d.root == "/"; });
    ASSERT_NE(root, drives.end());
    EXPECT_FALSE(root->totalSize.empty());
    EXPECT_FALSE(root->freeSize.empty());
    EXPECT_FALSE(root->usedSize.empty());
    for (const DriveEntry& drive : drives) {
        // Each root ends in '/', so root filesystems appear as "/" and others as "/mnt/x/"-style
        // paths.
        EXPECT_EQ(drive.root.back(), '/');
        EXPECT_NE(drive.root, "/proc/");  // no pseudo file systems
        EXPECT_NE(drive.root, "/sys/");
    }
}
