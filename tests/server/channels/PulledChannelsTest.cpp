// The pulled channels that start-up and players make from conf/liveinfo.xml: which channels qualify,
// the stream's settings and the body of its "PullStream" job.
#include "server/channels/PulledChannels.h"

#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"
#include "server/config/OutputStreamProfile.h"
#include "server/core/RootFolder.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/PullBroadcastStream.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// pullRequestJson writes the profile with sorted keys, no spaces and a final newline. The
// profile's name goes out as "url", quotes in it are escaped, and each member the test leaves
// unset shows the profile's default, such as 720x576 at 25 frames.
TEST(PulledChannelsTest, ThePullJobCarriesTheSourceAndTheTranscodingSettingsAsCompactSortedJson) {
    OutputStreamProfile profile;
    profile.name = "rtsp://cam/1?token=\"x\"";
    profile.vTransfer = true;
    EXPECT_EQ(pullRequestJson(profile),
              "{\"aBitRate\":128000,\"aTransfer\":false,\"channel\":2,\"frameRate\":25,\"gop\":50,\"height\":576,"
              "\"sampleRate\":44100,\"url\":\"rtsp://cam/1?token=\\\"x\\\"\",\"vBitRate\":1024000,\"vTransfer\":true,"
              "\"width\":720}\n");
}

// Among the channels in the fixture, only "pulled" qualifies at start-up. "lazy" waits for a
// player, "pushed" has no isPush="false", "files" and "listed" have something of their own to
// play, and "nourl" has an empty pull URL.
class PulledChannelsStartTest : public testing::Test {
protected:
    void SetUp() override {
        ::mkdir(root_.file("conf").c_str(), 0755);
        setRootFolder(root_.path());
        // Every channel shares this pullstream element, and its width of 640 replaces the default
        // 720 in the job body.
        const std::string pull = "<pullstream url=\"rtsp://cam/1\" width=\"640\" />";
        testsupport::writeWholeFile(
            root_.file("conf/liveinfo.xml"),
            "<lives>"
            "<live id=\"1\" appname=\"live\" livename=\"pulled\" isPush=\"false\" playback=\"true\" recordType=\"2\">" +
                pull + "<forwardUrl>rtmp://127.0.0.1:1/live/x</forwardUrl></live>"
            "<live id=\"2\" appname=\"live\" livename=\"lazy\" isPush=\"false\" lazyPull=\"true\" autoClosePull=\"true\">" +
                pull + "</live>"
            "<live id=\"3\" appname=\"live\" livename=\"pushed\">" + pull + "</live>"
            "<live id=\"4\" appname=\"live\" livename=\"files\" isPush=\"false\" flv=\"a.flv\">" + pull + "</live>"
            "<live id=\"5\" appname=\"live\" livename=\"listed\" isPush=\"false\" right=\"5\">" + pull +
                "<items><item type=\"flv\" id=\"1\" value=\"a.flv\" /></items></live>"
            "<live id=\"6\" appname=\"live\" livename=\"nourl\" isPush=\"false\"><pullstream url=\"\" /></live>"
            "</lives>");
        loadLiveInfos();
    }
    ClientBroadcastStreamManager& registry() { return ClientBroadcastStreamManager::getInstance(); }
    // Streams are removed in TearDown so that the singleton registry is empty for the next test
    // even when an assertion ended this one early.
    void TearDown() override {
        for (const char* name : {"pulled", "lazy", "pushed", "files", "listed", "nourl"}) {
            if (ClientBroadcastStream* stream = registry().holdStream("live", name).get()) {
                registry().DelClientBroadcastStream(stream, false);
            }
        }
    }

    testsupport::TempFolder root_;
};

TEST_F(PulledChannelsStartTest, OnlyAPulledChannelThatIsNotLazyPushedListedOrFileFedIsPulledAtStartUp) {
    startPulledChannels();
    auto* pulled = dynamic_cast<PullBroadcastStream*>(registry().holdStream("live", "pulled").get());
    ASSERT_NE(pulled, nullptr);
    // A pulled stream reports type 1 and carries the channel's playback and recordType settings.
    EXPECT_EQ(pulled->streamType(), 1);
    EXPECT_TRUE(pulled->playback());
    EXPECT_EQ(pulled->recordType(), 2);
    EXPECT_FALSE(pulled->m_lazy);
    EXPECT_EQ(pulled->getDataFolder(), root_.path() + "data/live/pulled");
    EXPECT_NE(pulled->m_pullRequestJson.find("\"url\":\"rtsp://cam/1\""), std::string::npos);
    EXPECT_NE(pulled->m_pullRequestJson.find("\"width\":640"), std::string::npos);
    EXPECT_EQ(pulled->sourceAddress(), "cam") << "its recordings count under its camera's host";
    for (const char* name : {"lazy", "pushed", "files", "listed", "nourl"}) {
        EXPECT_EQ(registry().holdStream("live", name).get(), nullptr) << name;
    }
}

// startLazyPull makes the stream when a player asks for it, marked lazy and, from autoClosePull,
// closing with its player. It refuses a channel that is not set to be pulled.
TEST_F(PulledChannelsStartTest, ALazyChannelIsPulledForItsPlayerAndClosesWithIt) {
    LiveInfo lazy;
    ASSERT_TRUE(findLiveInfoByName("live", "lazy", &lazy));
    ASSERT_TRUE(startLazyPull(lazy));
    auto* stream = dynamic_cast<PullBroadcastStream*>(registry().holdStream("live", "lazy").get());
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->m_lazy);
    EXPECT_TRUE(stream->m_autoClose);
    LiveInfo pushed;
    ASSERT_TRUE(findLiveInfoByName("live", "pushed", &pushed));
    EXPECT_FALSE(startLazyPull(pushed));
}

}  // namespace
