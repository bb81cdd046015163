#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A program folder whose conf/liveinfo.xml the test writes.
class LiveInfoStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(folder_.file("conf").c_str(), 0755);
        setRootFolder(folder_.path());
    }
    void writeChannels(const std::string& xml) { testsupport::writeWholeFile(folder_.file("conf/liveinfo.xml"), xml); }

private:
    testsupport::TempFolder folder_;
};

const char kChannels[] = R"(<?xml version="1.0"?>
<lives>
  <live id="1" appname="live" livename="cam1"><output name="sd"/><output name="hd"/></live>
  <live id="2" appname="live" livename="cam2"/>
  <other id="3" appname="vod" livename="x"/>
  <live id="2" appname="live" livename="duplicate"/>
</lives>)";

}  // namespace

// The store is the process's own, and other tests of this program may have used it before (DefaultConf
// reads the source tree's file). Its first use is therefore watched in a process of its own: the
// threadsafe death-test style runs this test again in a fresh child, where nothing has read the store.
TEST_F(LiveInfoStoreTest, FirstUseReadsTheFileAndLaterEditsNeedAReload) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    writeChannels(kChannels);
    const auto firstUseThenReload = [this] {
        const std::vector<LiveInfo> channels = getLiveInfos();
        // Every element after the first live counts, whatever its name.
        if (channels.size() != 4u || channels[2].appname != "vod") return "the first use did not read the file";
        writeChannels(R"(<lives><live id="9" appname="a" livename="b"/></lives>)");
        if (getLiveInfos().size() != 4u) return "an edit was seen without a reload";
        loadLiveInfos();
        if (getLiveInfos().size() != 1u || getLiveInfos()[0].id != 9) return "the reload did not read the edit";
        return "";
    };
    EXPECT_EXIT(
        {
            const std::string failure = firstUseThenReload();
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LiveInfoStoreTest, MissingOrBrokenFileGivesAnEmptyStore) {
    loadLiveInfos();
    EXPECT_TRUE(getLiveInfos().empty());
    EXPECT_EQ(liveInfosToJson(getLiveInfos(), false), "null\n");
    writeChannels("<lives><live id=\"1\"");
    loadLiveInfos();
    EXPECT_TRUE(getLiveInfos().empty());
}

TEST_F(LiveInfoStoreTest, FindByIdTakesTheFirstInFileOrder) {
    writeChannels(kChannels);
    loadLiveInfos();
    LiveInfo found;
    ASSERT_TRUE(findLiveInfoById(2, &found));
    EXPECT_EQ(found.livename, "cam2");
    LiveInfo untouched;
    untouched.alias = "kept";
    EXPECT_FALSE(findLiveInfoById(42, &untouched));
    EXPECT_EQ(untouched.alias, "kept");
}

TEST_F(LiveInfoStoreTest, FindByNameMatchesChannelsAndTheirOutputsExactly) {
    writeChannels(kChannels);
    loadLiveInfos();
    struct Case {
        const char* app;
        const char* name;
        int id;  // 0: not found
    } cases[] = {
        {"live", "cam1", 1}, {"live", "cam1/sd", 1}, {"live", "cam1/hd", 1}, {"live", "cam2", 2},
        {"live", "CAM1", 0}, {"Live", "cam1", 0},     {"live", "cam1/ld", 0}, {"live", "cam2/sd", 0},
        {"live/cam1", "sd", 1},  // the joined path is what is compared
    };
    for (const Case& c : cases) {
        LiveInfo found;
        bool ok = findLiveInfoByName(c.app, c.name, &found);
        EXPECT_EQ(ok, c.id != 0) << c.app << " " << c.name;
        if (ok) {
            EXPECT_EQ(found.id, c.id) << c.app << " " << c.name;
        }
    }
}

TEST_F(LiveInfoStoreTest, CopiesHandedOutDoNotChangeTheStore) {
    writeChannels(kChannels);
    std::vector<LiveInfo> channels = getLiveInfos();
    channels[0].outputs.clear();
    channels[0].livename = "changed";
    LiveInfo found;
    ASSERT_TRUE(findLiveInfoByName("live", "cam1/sd", &found));
    EXPECT_EQ(found.getOutputs().size(), 2u);
}
