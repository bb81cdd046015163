#include "common/ServerUtil.h"

#include "common/VodCatalog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

using testsupport::TempFolder;
using testsupport::writeWholeFile;

namespace {

class FakeCatalog : public VodCatalog {
public:
    std::vector<Application> apps;
    std::vector<std::string> formats{".flv", ".mp4"};
    std::string root;

    std::vector<Application> applications() const override { return apps; }
    bool supportsEnding(std::string_view ending) const override {
        for (const std::string& format : formats) {
            if (format.size() == ending.size() && strncasecmp(format.data(), ending.data(), ending.size()) == 0) return true;
        }
        return false;
    }
    std::string rootFolder() const override { return root; }
};

class VodPaths : public ::testing::Test {
protected:
    void SetUp() override {
        catalog_.root = folder_.path();
        ServerUtil::createDirectories(folder_.file("data/vod"));
        ServerUtil::createDirectories(folder_.file("disk2"));
        writeWholeFile(folder_.file("data/vod/default.flv"), "x");
        writeWholeFile(folder_.file("disk2/movie.MP4"), "x");
        catalog_.apps = {{"vod", ""}, {"films", folder_.file("disk2")}, {"vod", folder_.file("disk2")}};
        setVodCatalog(&catalog_);
    }
    void TearDown() override { setVodCatalog(nullptr); }

    TempFolder folder_;
    FakeCatalog catalog_;
};

}  // namespace

TEST_F(VodPaths, PathComesFromTheFirstApplicationOfThatNameThatHasTheFile) {
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "default.flv", true), folder_.file("data/vod/default.flv"));
    EXPECT_EQ(ServerUtil::getVodFilePath("films", "movie.MP4", true), folder_.file("disk2/movie.MP4"));
    // The second "vod" application holds this one.
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "movie.MP4", true), folder_.file("disk2/movie.MP4"));
    // Without mustExist the first match is taken as it stands.
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "new.flv", false), folder_.file("data/vod/new.flv"));
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "missing.flv", true), "");
    EXPECT_EQ(ServerUtil::getVodFilePath("films", "missing.flv", true), "");
    EXPECT_EQ(ServerUtil::getVodFilePath("VOD", "default.flv", true), "");  // exact application name
}

TEST_F(VodPaths, NamesThatLeaveTheFolderAreRefused) {
    writeWholeFile(folder_.file("secret.flv"), "x");
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "../../secret.flv", true), "");
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "/etc/passwd", false), "");
    EXPECT_EQ(ServerUtil::getVodFilePath("films", "..\\secret.flv", false), "");
    catalog_.apps.push_back({"..", ""});
    EXPECT_EQ(ServerUtil::getVodFilePath("..", "secret.flv", false), "");
}

// The folder where a look-up of an application's files starts, from the names alone; none where
// getVodFilePath finds nothing whatever the file: no such application, or a name the checks refuse.
TEST_F(VodPaths, TheApplicationFolderIsTheFirstOfThatNameAndNoneWhereNoFileCanBeFound) {
    catalog_.apps.push_back({"..", ""});
    catalog_.apps.push_back({"../x", folder_.file("disk2")});
    struct Case {
        const char* app;
        std::string folder;  // "" for none
    };
    const Case cases[] = {
        {"vod", folder_.file("data/vod")},   {"films", folder_.file("disk2")}, {"VOD", ""},
        {"missing", ""},                     {"..", ""},                       {"../x", folder_.file("disk2")},
    };
    for (const Case& c : cases) {
        std::string folder;
        EXPECT_EQ(ServerUtil::vodApplicationFolder(c.app, &folder), !c.folder.empty()) << c.app;
        if (!c.folder.empty()) {
            EXPECT_EQ(folder, c.folder) << c.app;
        } else {
            EXPECT_EQ(ServerUtil::getVodFilePath(c.app, "default.flv", false), "") << c.app;
        }
    }
}

// The path a cache of resolved files keys a request by, from the names alone: the first application of
// the name decides, as it does for getVodFilePath without mustExist.
TEST_F(VodPaths, FirstCandidateIsJoinedUnderTheFirstApplicationOfThatName) {
    catalog_.apps.push_back({"..", ""});
    struct Case {
        const char* app;
        const char* file;
        std::string base;  // "" for no candidate
        std::string path;
    };
    const Case cases[] = {
        {"vod", "movie.MP4", folder_.file("data"), folder_.file("data/vod/movie.MP4")},  // not the second "vod"
        {"films", "sub/a.flv", folder_.file("disk2"), folder_.file("disk2/sub/a.flv")},
        {"vod", "../x.flv", "", ""},
        {"VOD", "default.flv", "", ""},
        {"missing", "default.flv", "", ""},
        {"..", "default.flv", "", ""},
    };
    for (const Case& c : cases) {
        std::string base, path;
        EXPECT_EQ(ServerUtil::firstVodFileCandidate(c.app, c.file, &base, &path), !c.path.empty()) << c.app << " " << c.file;
        if (c.path.empty()) continue;
        // The joins end a folder with one '/', so the data folder's base is compared without it.
        EXPECT_EQ(base.substr(0, base.find_last_not_of('/') + 1), c.base) << c.app;
        EXPECT_EQ(path, c.path) << c.app << " " << c.file;
        EXPECT_EQ(path, ServerUtil::getVodFilePath(c.app, c.file, false)) << c.app;
    }
}

TEST_F(VodPaths, SupportedFormatsCompareTheEndingFromTheFirstDot) {
    EXPECT_TRUE(ServerUtil::isSupportedVodFormat("a.flv"));
    EXPECT_TRUE(ServerUtil::isSupportedVodFormat("A.FLV"));
    EXPECT_FALSE(ServerUtil::isSupportedVodFormat("a.b.mp4"));  // compared as ".b.mp4"
    EXPECT_FALSE(ServerUtil::isSupportedVodFormat("noending"));
}

TEST_F(VodPaths, AvailabilityAndUrlType) {
    EXPECT_TRUE(ServerUtil::isVodFileAvailable("/vod/default.flv?start=5", "p1"));
    EXPECT_TRUE(ServerUtil::isVodFileAvailable("/noslash", "p1"));
    EXPECT_TRUE(ServerUtil::isVodFileAvailable("", "p1"));
    // The address as the request entry sends it: one leading "/", so a second one is part of the name.
    EXPECT_FALSE(ServerUtil::isVodFileAvailable("//vod/default.flv", "p1"));
    EXPECT_FALSE(ServerUtil::isVodFileAvailable("/vod/other.flv", "p1"));

    // A finished split piece counts as available.
    ServerUtil::createDirectories(folder_.file("data/vod/sub/other.flv.split/p1"));
    EXPECT_FALSE(ServerUtil::isVodFileAvailable("/vod/sub/other.flv", "p1"));
    writeWholeFile(folder_.file("data/vod/sub/other.flv.split/p1/other.flv.finish"), "");
    EXPECT_TRUE(ServerUtil::isVodFileAvailable("/vod/sub/other.flv", "p1"));
    EXPECT_FALSE(ServerUtil::isVodFileAvailable("/vod/sub/other.flv", "../p1"));

    EXPECT_EQ(ServerUtil::getVodUrlType("/vod/default.flv"), 1);
    EXPECT_EQ(ServerUtil::getVodUrlType("/films/movie.MP4"), 2);
    EXPECT_EQ(ServerUtil::getVodUrlType("/vod/missing.flv"), 2);
    EXPECT_EQ(ServerUtil::getVodUrlType("/noslash"), 2);
    EXPECT_EQ(ServerUtil::getVodUrlType("x"), 2);
}

TEST(VodPathsWithoutCatalog, NothingIsFound) {
    EXPECT_EQ(ServerUtil::getVodFilePath("vod", "a.flv", false), "");
    EXPECT_FALSE(ServerUtil::isSupportedVodFormat("a.flv"));
}
