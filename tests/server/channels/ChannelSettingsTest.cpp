// A live channel's configuration in the forms the streams take it, and the store as the streams ask it.
#include "server/channels/ChannelServices.h"
#include "server/channels/ChannelSettings.h"

#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// With no datapath the folder is the root folder's "data/<app>/<name>"; once datapath is set it
// takes the place of "<root>data". The first two checks show that root.path() ends in a slash,
// while datapath is joined with a slash added between the parts.
TEST(ChannelSettingsTest, DataFolderFollowsTheDataPathAndRefusesNamesThatLeaveIt) {
    testsupport::TempFolder root;
    setRootFolder(root.path());
    LiveInfo channel;
    channel.appname = "live";
    channel.livename = "cam";
    EXPECT_EQ(channelDataFolder(channel), root.path() + "data/live/cam");
    channel.datapath = root.path() + "disk2";
    EXPECT_EQ(channelDataFolder(channel), root.path() + "disk2/live/cam");
    // The three-argument form uses the given app and name instead of the channel's own, and the
    // name may hold a slash for a sub-folder such as an output profile.
    EXPECT_EQ(channelDataFolder(channel, "live", "cam/720p"), root.path() + "disk2/live/cam/720p");
    // From datapath/live, "../../etc" climbs out of the data folder, so the result tests false
    // instead of giving a path.
    channel.livename = "../../etc";
    EXPECT_FALSE(channelDataFolder(channel));
}

// The folder from the names alone: the same path, the same refusals of names that leave it by
// themselves, and no look at a symbolic link, which the checked form finds.
TEST(ChannelSettingsTest, DataFolderFromTheNamesAloneRefusesWhatTheNamesRefuseAndLooksAtNoLink) {
    testsupport::TempFolder root;
    testsupport::TempFolder outside;
    setRootFolder(root.path());
    // The checked form is refused only after this link is made: data/out points into a folder
    // outside the root, so any path under the app "out" leaves the data folder once it is
    // resolved.
    ASSERT_EQ(::mkdir(root.file("data").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), root.file("data/out").c_str()), 0);
    LiveInfo channel;
    EXPECT_EQ(channelDataFolderNamed(channel, "live", "cam"), root.path() + "data/live/cam");
    EXPECT_EQ(channelDataFolderNamed(channel, "live", "cam"), channelDataFolder(channel, "live", "cam"));
    // Each of these names is refused by both forms: a climb out, "cam/.." even though it resolves
    // inside the app's folder, a backslash, and a newline.
    for (const char* name : {"../../etc", "cam/..", "a\\b", "a\nb"}) {
        EXPECT_FALSE(channelDataFolderNamed(channel, "live", name)) << name;
        EXPECT_FALSE(channelDataFolder(channel, "live", name)) << name;
    }
    EXPECT_FALSE(channelDataFolder(channel, "out", "cam"));
    // The named form builds the path from the text alone, so the linked app still gives a plain
    // path under data/.
    EXPECT_EQ(channelDataFolderNamed(channel, "out", "cam"), root.path() + "data/out/cam");
}

// channelOutputsOf copies the TS, HLS and forward settings and turns each OutputStreamEntry into
// its profile name plus its toJson text. replaceWindowsOf and playListOf convert the replace
// windows and the play-list items to the forms the streams take.
TEST(ChannelSettingsTest, OutputsWindowsAndItemsComeOverAsTheStreamsTakeThem) {
    LiveInfo channel;
    channel.appname = "live";
    channel.livename = "cam";
    channel.enableTS = true;
    channel.tsAddress = "239.0.0.1:1234";
    channel.enableHLS = true;
    channel.forwardUrls = {"rtmp://a/live/x"};
    OutputStreamEntry output;
    output.name = "720p";
    output.width = 1280;
    channel.outputs = {output};
    // The fields are given in the order startTime, endTime, flv, as the checks below read them
    // back.
    channel.replaces = {{"10:00:00", "11:00:00", "/m/ad.flv"}};
    PlayListItem live;
    // An item type of 1 comes over as PlayListEntrySettings::kLive.
    live.type = 1;
    live.value = "live/other";
    live.id = 4;
    live.duration = 60;
    channel.items = {live};

    const ChannelOutputs outputs = channelOutputsOf(channel);
    EXPECT_TRUE(outputs.enableTS);
    EXPECT_EQ(outputs.tsAddress, "239.0.0.1:1234");
    EXPECT_TRUE(outputs.enableHLS);
    EXPECT_EQ(outputs.forwardUrls, std::vector<std::string>{"rtmp://a/live/x"});
    ASSERT_EQ(outputs.outputs.size(), 1u);
    EXPECT_EQ(outputs.outputs[0].profileName, "720p");
    EXPECT_EQ(outputs.outputs[0].settingsJson, output.toJson());

    const std::vector<ReplaceWindow> windows = replaceWindowsOf(channel);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].startTime, "10:00:00");
    EXPECT_EQ(windows[0].flv, "/m/ad.flv");

    const std::vector<PlayListEntrySettings> items = playListOf(channel);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].type, PlayListEntrySettings::kLive);
    EXPECT_EQ(items[0].value, "live/other");
    EXPECT_EQ(items[0].id, 4);
    EXPECT_EQ(items[0].duration, 60);
    // The item never sets scheduledTime, and the converted entry reports -1.
    EXPECT_EQ(items[0].scheduledTime, -1);
}

// StoreLiveChannels answers from the store that loadLiveInfos fills from conf/liveinfo.xml under
// the root folder.
TEST(ChannelSettingsTest, TheStoreAnswersNamesAndOutputsById) {
    testsupport::TempFolder root;
    ::mkdir(root.file("conf").c_str(), 0755);
    setRootFolder(root.path());
    testsupport::writeWholeFile(root.file("conf/liveinfo.xml"),
                                R"(<lives><live id="5" appname="live" livename="cam" enableTS="true" tsAddress="h:1">)"
                                R"(<forwardUrl>rtmp://a/live/x</forwardUrl></live></lives>)");
    // The store belongs to the process and may hold another test's file, so the reload is what
    // makes it read this one.
    loadLiveInfos();
    StoreLiveChannels store;
    std::string app, name;
    ASSERT_TRUE(store.findNamesById(5, &app, &name));
    EXPECT_EQ(app + "/" + name, "live/cam");
    ChannelOutputs outputs;
    ASSERT_TRUE(store.findOutputsById(5, &outputs));
    EXPECT_EQ(outputs.tsAddress, "h:1");
    EXPECT_EQ(outputs.forwardUrls, std::vector<std::string>{"rtmp://a/live/x"});
    // An id that no channel has gives false.
    EXPECT_FALSE(store.findOutputsById(6, &outputs));
}

}  // namespace
