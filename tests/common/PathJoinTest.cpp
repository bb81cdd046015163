#include "common/PathJoin.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using testsupport::TempFolder;

TEST(PathJoin, JoinPathPutsExactlyOneSlashBetween) {
    EXPECT_EQ(joinPath("/srv/zelk/", "conf/startup.xml"), "/srv/zelk/conf/startup.xml");
    EXPECT_EQ(joinPath("/srv/zelk", "conf"), "/srv/zelk/conf");
    EXPECT_EQ(joinPath("/srv/zelk/", "/dump/"), "/srv/zelk/dump/");
    EXPECT_EQ(joinPath("", "x"), "x");
}

TEST(PathJoin, OutsideNamesThatCouldLeaveTheBaseAreRefused) {
    TempFolder base;
    const std::string refused[] = {
        "",                            // nothing to join
        "..",                          // parent
        "../etc/passwd",               // parent first
        "a/../../b",                   // parent inside
        "a/..",                        // parent last
        "/etc/passwd",                 // absolute
        "a\\b",                        // Windows separator
        "..\\x",                       // Windows parent
        std::string("a\0b", 3),        // NUL
        "a\nb", "a\rb", "\tx", "a\x7f", // control characters
        std::string(300, 'n'),         // component too long
    };
    for (const std::string& name : refused) {
        EXPECT_FALSE(joinOutsideName(base.path(), name).has_value()) << "name of " << name.size() << " bytes";
    }
}

TEST(PathJoin, OrdinaryNamesAreJoined) {
    TempFolder base;
    const char* accepted[] = {"live", "cam 1.flv", "sub/dir/file.mp4", "...", "a..b", "\xE4\xB8\xAD.flv", ".hidden"};
    for (const char* name : accepted) {
        auto joined = joinOutsideName(base.path(), name);
        ASSERT_TRUE(joined.has_value()) << name;
        EXPECT_EQ(*joined, base.path() + name);
    }
    // The base may lack its trailing slash, and may not exist yet.
    EXPECT_EQ(joinOutsideName(base.file("data"), "x.flv").value(), base.file("data/x.flv"));
    EXPECT_EQ(joinOutsideName(base.file("missing/deeper"), "x").value(), base.file("missing/deeper/x"));
}

TEST(PathJoin, SymbolicLinksThatLeadOutOfTheBaseAreRefused) {
    TempFolder base;
    TempFolder elsewhere;
    ASSERT_EQ(mkdir(base.file("inside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), base.file("out").c_str()), 0);
    ASSERT_EQ(symlink(base.file("inside").c_str(), base.file("in").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", base.file("dangling").c_str()), 0);

    EXPECT_FALSE(joinOutsideName(base.path(), "out").has_value());
    EXPECT_FALSE(joinOutsideName(base.path(), "out/new/file.flv").has_value());
    EXPECT_FALSE(joinOutsideName(base.path(), "dangling").has_value());
    EXPECT_TRUE(joinOutsideName(base.path(), "in/new/file.flv").has_value());
    EXPECT_TRUE(joinOutsideName(base.path(), "inside/file.flv").has_value());
}
