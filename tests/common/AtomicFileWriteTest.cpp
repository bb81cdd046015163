/*
 * Checks writeFileAtomically: a longer old file is replaced by exactly the new bytes with the
 * asked-for permission bits, and neither success nor a failed write into an absent folder leaves
 * an extra file.
 */
#include "common/AtomicFileWrite.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using testsupport::TempFolder;

TEST(AtomicFileWrite, ReplacesTheFileWholeWithTheGivenMode) {
    TempFolder folder;
    const std::string path = folder.file("settings.xml");
    testsupport::writeWholeFile(path, "old content that is longer than the new one");
    ASSERT_TRUE(writeFileAtomically(path, "new", 0600));
    EXPECT_EQ(testsupport::readWholeFile(path), "new");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The 0777 mask keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(AtomicFileWrite, FailsWithoutLeavingAnythingWhenTheFolderIsMissing) {
    TempFolder folder;
    EXPECT_FALSE(writeFileAtomically(folder.file("missing/settings.xml"), "x", 0644));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
}
