#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Each test runs in its own process under ctest, so the first getLiveInfos here is the store's first use.
TEST_F(LiveInfoStoreTest, FirstUseReadsTheFileAndLaterEditsNeedAReload) {
    writeChannels(kChannels);
    std::vector<LiveInfo> channels = getLiveInfos();
    ASSERT_EQ(channels.size(), 4u);  // every element after the first live counts, whatever its name
    EXPECT_EQ(channels[2].appname, "vod");

    writeChannels(R"(<lives><live id="9" appname="a" livename="b"/></lives>)");
    EXPECT_EQ(getLiveInfos().size(), 4u);
    loadLiveInfos();
    ASSERT_EQ(getLiveInfos().size(), 1u);
    EXPECT_EQ(getLiveInfos()[0].id, 9);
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
