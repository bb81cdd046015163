#include "common/PathJoin.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
        EXPECT_FALSE(joinNameUnresolved(base.path(), name).has_value()) << "name of " << name.size() << " bytes";
    }
}

TEST(PathJoin, OrdinaryNamesAreJoined) {
    TempFolder base;
    const char* accepted[] = {"live", "cam 1.flv", "sub/dir/file.mp4", "...", "a..b", "\xE4\xB8\xAD.flv", ".hidden"};
    for (const char* name : accepted) {
        auto joined = joinOutsideName(base.path(), name);
        ASSERT_TRUE(joined.has_value()) << name;
        EXPECT_EQ(*joined, base.path() + name);
        EXPECT_EQ(joinNameUnresolved(base.path(), name), joined) << "the same key as the checked join";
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

// Links anywhere along the name, relative or absolute, chained or not, and a base reached through a
// link itself: only what ends up inside the base's real folder is joined.
TEST(PathJoin, LinksAlongTheNameAreFollowedWherePresent) {
    TempFolder base;
    TempFolder elsewhere;
    testsupport::writeWholeFile(elsewhere.file("secret"), "s");
    testsupport::writeWholeFile(base.file("page.html"), "p");
    ASSERT_EQ(mkdir(base.file("inside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), base.file("inside/out").c_str()), 0);
    ASSERT_EQ(symlink("..", base.file("inside/up").c_str()), 0);
    ASSERT_EQ(symlink("../..", base.file("inside/upup").c_str()), 0);
    ASSERT_EQ(symlink(".", base.file("self").c_str()), 0);
    ASSERT_EQ(symlink("inside/out", base.file("chain").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("secret").c_str(), base.file("secret").c_str()), 0);
    ASSERT_EQ(symlink("page.html", base.file("alias.html").c_str()), 0);
    const std::string baseLink = elsewhere.file("base-link");
    ASSERT_EQ(symlink(base.path().c_str(), baseLink.c_str()), 0);

    struct Case {
        std::string base;
        std::string name;
        bool joined;
    };
    const Case cases[] = {
        {base.path(), "inside/out", false},          // a link deeper in the name
        {base.path(), "inside/out/secret", false},
        {base.path(), "inside/upup/x", false},       // a relative link that climbs out
        {base.path(), "chain/secret", false},        // a link to a link out
        {base.path(), "secret", false},              // a link to a file outside
        {base.path(), "self/inside/out", false},     // inside first, out later
        {base.path(), "inside/up/page.html", true},  // a relative link that stays inside
        {base.path(), "self/page.html", true},
        {base.path(), "alias.html", true},
        {base.path(), "inside/./missing/x", true},
        {base.path(), "page.html/x", true},          // nothing exists under a file
        {baseLink, "inside/up/page.html", true},     // the base reached through a link
        {baseLink, "inside/out", false},
        {baseLink, "../base-link/page.html", false},
    };
    for (const Case& c : cases) {
        // Asked twice: the base's kept real path answers the same as the first resolution.
        for (int round = 0; round < 2; ++round) {
            const auto joined = joinOutsideName(c.base, c.name);
            EXPECT_EQ(joined.has_value(), c.joined) << c.base << " + " << c.name;
            if (joined) {
                EXPECT_EQ(*joined, joinPath(c.base, c.name));
            }
        }
    }
}

// A base named through a link that an operator swaps to deploy another tree: each join looks in the tree
// the link names at that moment, so the new tree's links that lead out of it (also into the old tree)
// are refused, and its own files are joined.
TEST(PathJoin, ABaseWhoseLinkIsSwappedIsCheckedInItsNewTree) {
    TempFolder parent;
    TempFolder elsewhere;
    testsupport::writeWholeFile(elsewhere.file("secret"), "s");
    for (const char* tree : {"webA", "webB"}) {
        ASSERT_EQ(mkdir(parent.file(tree).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(parent.file(std::string(tree) + "/sub").c_str(), 0755), 0);
        testsupport::writeWholeFile(parent.file(std::string(tree) + "/page.html"), tree);
    }
    ASSERT_EQ(symlink(elsewhere.file("secret").c_str(), parent.file("webB/leak").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.file("secret").c_str(), parent.file("webB/sub/leak2").c_str()), 0);
    ASSERT_EQ(symlink(parent.file("webA/page.html").c_str(), parent.file("webB/old").c_str()), 0);
    ASSERT_EQ(symlink("page.html", parent.file("webB/alias").c_str()), 0);
    ASSERT_EQ(symlink("webA", parent.file("web").c_str()), 0);
    const std::string base = parent.file("web");
    // Joined before the swap, as a running server would have.
    for (const char* name : {"page.html", "sub/x", "leak", "old", "alias"}) EXPECT_TRUE(joinOutsideName(base, name).has_value()) << name;

    ASSERT_EQ(symlink("webB", parent.file("web.tmp").c_str()), 0);
    ASSERT_EQ(rename(parent.file("web.tmp").c_str(), base.c_str()), 0);
    const struct {
        const char* name;
        bool joined;
    } cases[] = {
        {"leak", false},       // a link of the new tree to a file outside
        {"sub/leak2", false},  // the same, deeper
        {"old", false},        // a link into the tree the base named before
        {"alias", true},       // a link that stays in the new tree
        {"page.html", true},
    };
    for (const auto& c : cases) EXPECT_EQ(joinOutsideName(base, c.name).has_value(), c.joined) << c.name;
}

// A relative base names a folder of the working folder: after a change of working folder, the same base
// is checked where it now leads.
TEST(PathJoin, RelativeBaseIsCheckedWhereItLeadsNow) {
    TempFolder first;
    TempFolder second;
    TempFolder elsewhere;
    ASSERT_EQ(mkdir(first.file("web").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(first.file("web/link").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second.file("web").c_str(), 0755), 0);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), second.file("web/link").c_str()), 0);
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(chdir(first.path().c_str()), 0);
    EXPECT_TRUE(joinOutsideName("web", "link/x").has_value());
    ASSERT_EQ(chdir(second.path().c_str()), 0);
    EXPECT_FALSE(joinOutsideName("web", "link/x").has_value());
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
}

TEST(PathJoin, PathExistsAndIsFolderFollowLinks) {
    TempFolder base;
    ASSERT_EQ(mkdir(base.file("dir").c_str(), 0755), 0);
    testsupport::writeWholeFile(base.file("file"), "x");
    ASSERT_EQ(symlink(base.file("dir").c_str(), base.file("dirLink").c_str()), 0);
    ASSERT_EQ(symlink(base.file("file").c_str(), base.file("fileLink").c_str()), 0);
    ASSERT_EQ(symlink(base.file("missing").c_str(), base.file("dangling").c_str()), 0);
    const struct {
        const char* name;
        bool exists;
        bool folder;
    } cases[] = {
        {"dir", true, true},       {"file", true, false},     {"dirLink", true, true},
        {"fileLink", true, false}, {"dangling", false, false}, {"missing", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathExists(base.file(c.name)), c.exists) << c.name;
        EXPECT_EQ(isFolder(base.file(c.name)), c.folder) << c.name;
    }
}
