// The conf/ folder that `make run` copies into a fresh program folder.
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "server/config/ServerStartupInfo.h"
#include "tests/support/SourceTree.h"

#include <gtest/gtest.h>

// The startup, security and advertisement files are read from the source tree's conf/ folder. All
// four ports are above 1024, so binding them needs no root privileges.
TEST(DefaultConf, SettingsUsePortsThatNeedNoRoot) {
    const std::string conf = testsupport::sourceTree() + "conf/";
    ServerStartupInfo info(conf + "startup.xml", conf + "security.xml", conf + "advertisement.xml");
    EXPECT_EQ(info.port, 1935);
    EXPECT_EQ(info.port + 1, 1936);
    EXPECT_EQ(info.rtsp_port, 8554);
    EXPECT_EQ(info.http_port, 8080);
    EXPECT_EQ(info.p2p_port, 6666);
    EXPECT_FALSE(info.memory_pool);
    EXPECT_FALSE(info.thumb_enable);
    EXPECT_EQ(info.runType, 0);
}

// With the source tree as the root folder, the store reads its conf/liveinfo.xml. That file holds
// one pushed channel, live/stream, with HLS on.
TEST(DefaultConf, OneChannelIsReadyForPublishing) {
    setRootFolder(testsupport::sourceTree());
    std::vector<LiveInfo> channels = getLiveInfos();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].appname, "live");
    EXPECT_EQ(channels[0].livename, "stream");
    EXPECT_TRUE(channels[0].isPush);
    EXPECT_TRUE(channels[0].enableHLS) << "the README's HLS example plays it";
    LiveInfo found;
    EXPECT_TRUE(findLiveInfoByName("live", "stream", &found));
}
