// The folders the settings name, by their real paths: a path under one is counted by its real path (the
// longest folder by whole components), a folder is resolved through its links on a disk thread, and a
// source's new list replaces its old one.
#include "common/ResolvedFolders.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using testsupport::eventually;

TEST(ResolvedFoldersTest, APathUnderAResolvedFolderCountsByItsRealPath) {
    ResolvedFolders& folders = ResolvedFolders::instance();
    folders.resolve("table-test", {"/srv/link", "/srv/link/deeper", "/srv/other"});
    folders.set("table-test", "/srv/link", "/mnt/disk/data");
    folders.set("table-test", "/srv/link/deeper", "/mnt/third");
    folders.set("table-test", "/srv/unnamed", "/mnt/never");  // a folder the source does not name
    struct Case {
        const char* path;
        const char* real;
    };
    for (const Case& c : {Case{"/srv/link/live/a.flv", "/mnt/disk/data/live/a.flv"},
                          Case{"/srv/link", "/mnt/disk/data"},
                          Case{"/srv//link/./live", "/mnt/disk/data/live"},
                          Case{"/srv/link/deeper/x", "/mnt/third/x"},   // the longest folder
                          Case{"/srv/linked/x", "/srv/linked/x"},      // whole components only
                          Case{"/srv/other/x", "/srv/other/x"},        // not resolved yet: as written
                          Case{"/srv/unnamed/x", "/srv/unnamed/x"}}) {
        EXPECT_EQ(folders.realPathOf(c.path), c.real) << c.path;
    }
    folders.resolve("table-test", {"/srv/other"});
    EXPECT_EQ(folders.realPathOf("/srv/link/live/a.flv"), "/srv/link/live/a.flv") << "no longer named";
    folders.resolve("table-test", {});
}

TEST(ResolvedFoldersTest, AFolderIsResolvedThroughItsLinksOnADiskThread) {
    testsupport::TempFolder folder;
    std::filesystem::create_directories(folder.file("disk/data"));
    std::filesystem::create_directory_symlink(folder.file("disk/data"), folder.file("link"));
    const std::string real = std::filesystem::canonical(folder.file("disk/data")).string();
    ResolvedFolders& folders = ResolvedFolders::instance();
    folders.resolve("link-test", {folder.file("link"), folder.file("missing")});
    EXPECT_TRUE(eventually([&] { return folders.realPathOf(folder.file("link/live/a.flv")) == real + "/live/a.flv"; }))
        << folders.realPathOf(folder.file("link/live/a.flv"));
    EXPECT_EQ(folders.realPathOf(folder.file("missing/a")), folder.file("missing/a")) << "not there: as written";
    folders.resolve("link-test", {});
}

}  // namespace
