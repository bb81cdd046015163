// The streams that start-up and players make from conf/liveinfo.xml: play lists and file-fed channels
// in the stream registry, always-on streams in their own registry, a file-fed stream for a player, and no
// stream for a channel that has nothing to play.
#include "server/channels/ChannelServices.h"
#include "server/channels/ChannelStreams.h"

#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace {

// The fixture writes five channels. 1 is fed from a file, 2 has both a file and a play list, 3 is
// always on, 4 has nothing to play, and 5 is fed from a file with recordType 1.
class ChannelStreamsTest : public testing::Test {
protected:
    void SetUp() override {
        ::mkdir(root_.file("conf").c_str(), 0755);
        setRootFolder(root_.path());
        // An empty file is enough, because the tests check which streams are made and not what
        // they play.
        testsupport::writeWholeFile(root_.file("a.flv"), "");
        testsupport::writeWholeFile(
            root_.file("conf/liveinfo.xml"),
            "<lives>"
            "<live id=\"1\" appname=\"live\" livename=\"files\" flv=\"" + root_.file("a.flv") + "\" />"
            "<live id=\"2\" appname=\"live\" livename=\"listed\" flv=\"" + root_.file("a.flv") + "\" right=\"5\">"
            "<items><item type=\"flv\" id=\"1\" value=\"" + root_.file("a.flv") + "\" /></items></live>"
            "<live id=\"3\" appname=\"live\" livename=\"standby\" alwaysOn=\"true\" />"
            "<live id=\"4\" appname=\"live\" livename=\"plain\" />"
            "<live id=\"5\" appname=\"live\" livename=\"lazy\" flv=\"" + root_.file("a.flv") + "\" recordType=\"1\" />"
            "</lives>");
        // Reloading here makes the process-wide store hold this fixture's file and not one an
        // earlier test left.
        loadLiveInfos();
    }
    // The registry is a process-wide singleton, so each test deletes the streams it made;
    // otherwise they would still be counted in the next test.
    ClientBroadcastStreamManager& registry() { return ClientBroadcastStreamManager::getInstance(); }

    testsupport::TempFolder root_;
};

TEST_F(ChannelStreamsTest, StartUpMakesThePlayListFileFedAndAlwaysOnStreams) {
    startPlayListChannels();
    startFileFedChannels();
    AlwaysOnBroadcastStreamManager alwaysOn;
    startAlwaysOnChannels(alwaysOn);

    ClientBroadcastStream* list = registry().holdStream("live", "listed").get();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->getClassName(), "PlayListBroadcastStream");
    // The play-list stream reports type 3 and takes its data folder from the channel's app and
    // name.
    EXPECT_EQ(list->streamType(), 3);
    EXPECT_EQ(list->getDataFolder(), root_.path() + "data/live/listed");
    ClientBroadcastStream* files = registry().holdStream("live", "files").get();
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->streamType(), 4);
    EXPECT_EQ(files->liveId(), 1);
    // The three are listed, files and lazy. "listed" also has an flv, but its play list wins;
    // standby and plain get nothing in this registry.
    EXPECT_EQ(registry().streamCount(), 3u) << "a channel with a play list gets no file-fed stream of its own";
    ASSERT_NE(alwaysOn.find("live", "standby"), nullptr);
    EXPECT_TRUE(alwaysOn.find("live", "standby")->isStillFrameMode());
    // Only a channel marked alwaysOn gets a stream in the always-on registry.
    EXPECT_EQ(alwaysOn.find("live", "plain"), nullptr);
    for (const char* name : {"listed", "files", "lazy"}) {
        if (ClientBroadcastStream* stream = registry().holdStream("live", name).get()) registry().DelClientBroadcastStream(stream, false);
    }
}

// What the on-demand streams tell for a channel, within `limit`; nullopt when nothing was told by then.
std::optional<bool> created(OnDemandChannelStreams& onDemand, const std::string& name,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The promise is shared with the callback, so that a callback arriving after a timeout still
    // has a live promise to set.
    auto told = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = told->get_future();
    onDemand.create("live", name, [told](bool made) { told->set_value(made); });
    // Returning nullopt keeps "never answered" apart from an answer of false.
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

TEST_F(ChannelStreamsTest, APlayerGetsAFileFedStreamAndNothingForAChannelWithoutFilesOrPreset) {
    OnDemandChannelStreams onDemand;
    ASSERT_EQ(created(onDemand, "lazy"), std::optional<bool>(true));
    ClientBroadcastStream* stream = registry().holdStream("live", "lazy").get();
    ASSERT_NE(stream, nullptr);
    // The recordType of 1 comes from the channel's recordType attribute.
    EXPECT_EQ(stream->recordType(), 1) << "with the channel's recording settings";
    EXPECT_FALSE(stream->isClosed());
    registry().DelClientBroadcastStream(stream, false);

    // "plain" has no flv, and the fixture writes no preset.flv, so the player is refused.
    EXPECT_EQ(created(onDemand, "plain"), std::optional<bool>(false)) << "no preset.flv in the program folder";
    EXPECT_EQ(created(onDemand, "unknown"), std::optional<bool>(false));
}

// Whether the program folder has "preset.flv" is asked on the disk threads: while they do not answer,
// the creation waits, holding no thread of its caller, and it is told once they do.
TEST_F(ChannelStreamsTest, ThePresetFileIsLookedForOnTheDiskThreads) {
    OnDemandChannelStreams onDemand;
    testsupport::LogCapture log;
    // The stall is held in an optional so that reset can release it partway through the test.
    std::optional<testsupport::StalledDiskWriters> disk(std::in_place, presetFilePath());
    auto told = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = told->get_future();
    onDemand.create("live", "plain", [told](bool made) { told->set_value(made); });
    // Waiting for the stalled-job log line proves that the look-up has reached the disk thread.
    // Without it, the pending check below could pass only because the job had not been queued yet.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return log.contains("disk-calls: a job on " + presetFilePath() + " has not returned"); }))
        << log.text();
    // While the disk thread is stalled, no answer has come.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Destroying the stall lets the disk job finish, and the answer follows.
    disk.reset();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The answer is false because no preset.flv exists in the program folder.
    EXPECT_FALSE(answer.get());
}

}  // namespace
