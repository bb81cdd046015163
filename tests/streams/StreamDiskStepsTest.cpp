// A live stream's steps that touch files run on the disk threads, named by the folder or file they touch.
// With the test hook of the disk threads holding one channel's data folder (as a disk that does not
// answer would), that channel's recording start, split and stop wait, while the other channels' recording
// monitors, time-shift passes and delayed-live senders go on and no thread of the stream tasks is held;
// closing a channel whose recording step is held returns at once. File players are held by their files.
#include "streams/ClientBroadcastStreamWithPlayback.h"
#include "streams/ClientBroadcastStreamWithReplace.h"
#include "streams/FLVBroadcastStream.h"
#include "streams/PlayListBroadcastStream.h"

#include "common/ServerUtil.h"
#include "platform/Clock.h"
#include "streams/StreamServices.h"
#include "tests/streams/FakeStreamOutputs.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/ScriptedFiles.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::eventually;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Recording services that record, with a recording monitor each millisecond or so.
class DiskSteps : public ::testing::Test {
protected:
    DiskSteps() : services_(makeServices()) {}

    StreamServices makeServices() {
        StreamServices services;
        services.recordIndex = &index_;
        services.recording = &recording_;
        services.outputFactory = &outputs_;
        return services;
    }

    // A channel of "live" recorded from its start (record type 2) into <root>data/live/<name>; started.
    void startChannel(ClientBroadcastStream& stream, const std::string& name) {
        stream.setApp("live");
        stream.setName(name);
        stream.setDataFolder(folderOf(name));
        stream.setRecordType(2);
        stream.setTimings(fastTimings());
        stream.start();
    }
    std::unique_ptr<ClientBroadcastStream> startChannel(const std::string& name, int delaySeconds = 0) {
        auto stream = std::make_unique<ClientBroadcastStream>();
        stream->setDelaySeconds(delaySeconds);
        startChannel(*stream, name);
        return stream;
    }
    std::string folderOf(const std::string& name) { return root_.path() + "data/live/" + name; }

    // The calls on a channel's recording whose text starts with `kind` ("start", "split", "stop").
    std::vector<FakeRecording::Call> callsOf(const std::string& name, const std::string& kind) {
        std::vector<FakeRecording::Call> found;
        for (const FakeRecording::Call& call : recording_.callsOn(name)) {
            if (startsWith(call.text, kind)) found.push_back(call);
        }
        return found;
    }

    FakeRecordIndex index_;
    FakeRecording recording_;
    FakeOutputFactory outputs_;
    ScopedStreamServices services_;
    testsupport::TempFolder root_;
};

// A channel's data folder is checked against its root before anything is made in it: a symbolic link on
// the way that leads out of the root is refused, nothing of the channel or of its transcoded output is
// made or recorded through it, and a line says so for each; a folder inside the root is recorded into.
TEST_F(DiskSteps, ADataFolderLeadingOutOfItsRootThroughALinkIsRefusedWhereItIsMade) {
    testsupport::TempFolder outside;
    const std::string root = root_.path() + "data";
    std::filesystem::create_directories(root);
    std::filesystem::create_directory_symlink(outside.path(), root + "/linked");
    testsupport::LogCapture log;
    // Recorded from its start into <root>/<app>/<name>, checked against the root.
    auto startUnder = [&](ClientBroadcastStream& stream, const std::string& app, const std::string& name) {
        stream.setApp(app);
        stream.setName(name);
        stream.setDataFolder(root, app + "/" + name);
        stream.setRecordType(2);
        stream.setTimings(fastTimings());
        stream.start();
    };
    ClientBroadcastStream linked;
    startUnder(linked, "linked", "through");
    // Its output shares its data folder (delay-buffer files, the recording monitor's folder).
    linked.setOutputs({StreamOutputEntry{"hd", "{}"}});
    ClientBroadcastStream inside;
    startUnder(inside, "live", "cam");

    ASSERT_TRUE(eventually([&] { return !callsOf("cam", "start").empty(); }));
    ASSERT_TRUE(eventually([&] {
        return log.contains("linked/through: its data folder " + root + "/linked/through leads out of " + root) &&
               log.contains("linked/through/hd: its data folder " + root + "/linked/through leads out of " + root);
    })) << log.text();
    EXPECT_FALSE(std::filesystem::exists(outside.path() + "through")) << "made through the link";
    EXPECT_TRUE(callsOf("through", "start").empty()) << "the linked channel recorded";
    ASSERT_TRUE(closeAndLetGo(linked));
    ASSERT_TRUE(closeAndLetGo(inside));
}

// More channels held than the stream tasks have threads: none of their recordings starts, nor is their
// data folder made, while the healthy channels record (on the disk threads), note their media in the
// record index, replay their delay, start their hourly recording and have their engine passes.
TEST_F(DiskSteps, AHeldDataFolderHoldsItsChannelsRecordingStartAndNothingOfTheOthers) {
    constexpr int kHeld = 6;
    RecordingConsumer player;
    std::vector<std::unique_ptr<ClientBroadcastStream>> held;
    std::unique_ptr<ClientBroadcastStream> healthy;
    std::unique_ptr<ClientBroadcastStream> delayed;
    ClientBroadcastStreamWithPlayback shifted;
    // Let go of before the streams go, which wait for their steps.
    testsupport::StalledDiskWriters disk(folderOf("held"));

    for (int n = 1; n <= kHeld; ++n) held.push_back(startChannel("held" + std::to_string(n)));
    healthy = startChannel("healthy");
    delayed = startChannel("delayed", 1);
    delayed->subscribe(&player);
    shifted.setPlayback(true);
    startChannel(shifted, "shifted");

    ASSERT_TRUE(eventually([&] { return !callsOf("healthy", "start").empty(); }));
    EXPECT_EQ(callsOf("healthy", "start")[0].thread, "disk-calls");
    ASSERT_TRUE(eventually([&] { return !callsOf("shifted", "start").empty(); })) << "the hourly recording";
    EXPECT_EQ(callsOf("shifted", "start")[0].thread, "disk-calls");

    // The healthy monitor's passes go on: the time of its last media reaches the record index.
    healthy->pushMessage(videoMessage({0x17, 0x01, 0x65}, 0).get());
    const uint64_t recorded = healthy->lastRecordedTick();
    EXPECT_TRUE(eventually([&] { return index_.getStopTick("live/healthy") == recorded; }));
    // The delayed channel's buffer is written and replayed.
    for (int timestamp = 0; timestamp <= 2000; timestamp += 100) {
        delayed->pushMessage(videoMessage({0x17, 0x01, 0x65}, timestamp).get());
    }
    EXPECT_TRUE(eventually([&] { return player.count() >= 10; })) << player.count();
    // The stream tasks are free: an engine pass drops a forward URL.
    healthy->setForwardUrls({"rtmp://a/live/x"});
    ASSERT_TRUE(healthy->getOutputStatus(4, "rtmp://a/live/x"));
    healthy->setForwardUrls({});
    EXPECT_TRUE(eventually([&] { return !healthy->getOutputStatus(4, "rtmp://a/live/x"); }));

    for (const auto& stream : held) {
        EXPECT_TRUE(recording_.callsOn(stream->getName()).empty()) << stream->getName();
        EXPECT_FALSE(std::filesystem::exists(stream->getDataFolder())) << stream->getDataFolder();
    }
    {
        CloseOnAThread closer(*held[0]);
        EXPECT_TRUE(closer.returned()) << "close waited for the held recording step";
    }
    for (const auto& stream : held) stream->close();
    EXPECT_TRUE(held[0]->isHeld()) << "its stop waits for the held step";

    disk.release();
    for (const auto& stream : held) {
        EXPECT_TRUE(eventually([&] { return !stream->isHeld(); })) << stream->getName();
        EXPECT_TRUE(recording_.callsOn(stream->getName()).empty()) << "a closed stream records nothing";
    }
    ASSERT_TRUE(closeAndLetGo(*healthy));
    const std::vector<FakeRecording::Call> stops = callsOf("healthy", "stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].text, "stop closing");
    EXPECT_EQ(stops[0].thread, "disk-calls");
    ASSERT_TRUE(closeAndLetGo(*delayed));
    ClientBroadcastStream::leaveAnyStream(&player);
    ASSERT_TRUE(closeAndLetGo(shifted));
}

// A publication whose recording decision waits for its held data folder says so while it waits, within
// the time a disk is taken as held, and once the folder answers its recording is named by its publish, not
// by the answer a minute later.
TEST_F(DiskSteps, APublicationWhoseDecisionWaitsForItsDiskSaysSoMeanwhileAndIsNamedByItsPublish) {
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride(clock);
    const int64_t published = platform::wallNowMs();
    testsupport::LogCapture log;
    testsupport::StalledDiskWriters disk(folderOf("held"));
    std::unique_ptr<ClientBroadcastStream> held = startChannel("held");
    held->pushMessage(videoMessage({0x17, 0x01, 0x65}, 0).get());
    clock.advanceMs(60000);

    EXPECT_TRUE(eventually([&] { return log.contains("WARN recording of live/held waits for its disk: "); },
                           std::chrono::seconds(10)))
        << log.text();
    EXPECT_TRUE(callsOf("held", "start").empty());
    disk.release();
    ASSERT_TRUE(eventually([&] { return !callsOf("held", "start").empty(); }));
    EXPECT_EQ(callsOf("held", "start")[0].text, "start " + ServerUtil::timestampedNameAt("live", "held", published));
    ASSERT_TRUE(closeAndLetGo(*held));
}

// A recording whose data folder stops answering: its interval split waits while the other channel's
// goes on, and takes place once the folder answers; closing it while held returns at once, and its
// stop follows once the folder answers again.
TEST_F(DiskSteps, AHeldChannelsSplitAndStopWaitWhileAnotherChannelSplits) {
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride(clock);
    std::unique_ptr<ClientBroadcastStream> held = startChannel("held");
    std::unique_ptr<ClientBroadcastStream> healthy = startChannel("healthy");
    std::optional<testsupport::StalledDiskWriters> disk;
    for (ClientBroadcastStream* stream : {held.get(), healthy.get()}) {
        ASSERT_TRUE(eventually([&] { return !callsOf(stream->getName(), "start").empty(); })) << stream->getName();
        stream->setIntervalMinutes(1);
    }

    testsupport::LogCapture log;
    disk.emplace(folderOf("held"));
    ASSERT_TRUE(eventually([&] { return log.contains("a job on " + folderOf("held") + " has not returned"); }))
        << "the held channel's monitor step waits";
    clock.advanceMs(60000);
    ASSERT_TRUE(eventually([&] { return !callsOf("healthy", "split").empty(); }));
    // The held channel's monitor was due as often, at least twice since.
    const size_t healthyPasses = recording_.callsOn("healthy").size();
    clock.advanceMs(60000);
    ASSERT_TRUE(eventually([&] { return recording_.callsOn("healthy").size() > healthyPasses; }));
    EXPECT_TRUE(callsOf("held", "split").empty());
    disk.reset();
    ASSERT_TRUE(eventually([&] { return !callsOf("held", "split").empty(); }));
    EXPECT_EQ(callsOf("held", "split")[0].thread, "disk-calls");

    disk.emplace(folderOf("held"));
    {
        CloseOnAThread closer(*held);
        EXPECT_TRUE(closer.returned()) << "close waited for the held recording step";
    }
    ASSERT_TRUE(closeAndLetGo(*healthy));
    EXPECT_EQ(callsOf("healthy", "stop").size(), 1u);
    EXPECT_TRUE(callsOf("held", "stop").empty()) << "the stop waits for the held data folder";
    disk.reset();
    ASSERT_TRUE(eventually([&] { return !held->isHeld(); }));
    const std::vector<FakeRecording::Call> stops = callsOf("held", "stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].text, "stop closing");
    EXPECT_EQ(stops[0].thread, "disk-calls");
}

// The administrator's removal of a channel and the server's stop end its recording as StopRecord does:
// on the disk threads after close, which returns at once while the data folder is held.
TEST_F(DiskSteps, ARecordingEndedOnCloseStopsAsStopRecordAfterTheHeldStep) {
    std::unique_ptr<ClientBroadcastStream> held = startChannel("held");
    ASSERT_TRUE(eventually([&] { return !callsOf("held", "start").empty(); }));
    std::optional<testsupport::StalledDiskWriters> disk(folderOf("held"));
    held->endRecordingOnClose();
    {
        CloseOnAThread closer(*held);
        EXPECT_TRUE(closer.returned()) << "close waited for the held recording step";
    }
    EXPECT_TRUE(callsOf("held", "stop").empty());
    disk.reset();
    ASSERT_TRUE(eventually([&] { return !held->isHeld(); }));
    const std::vector<FakeRecording::Call> stops = callsOf("held", "stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].text, "stop -");
}

// A file-fed stream that lists itself nowhere.
class UnlistedFileFed : public FLVBroadcastStream {
public:
    std::shared_ptr<ClientBroadcastStream> registerStream() override { return nullptr; }
};

void startFileFed(UnlistedFileFed& stream, const std::string& name, const std::string& file,
                  RecordingConsumer& player) {
    stream.setApp("live");
    stream.setName(name);
    stream.setFiles(file);
    stream.setTimings(fastTimings());
    stream.subscribe(&player);
    stream.start();
}

// A file-fed channel's player is held by its file: a channel playing a held file gives nothing and
// closes at once, while one playing another file goes on; once the file answers, the held one lets go.
TEST(FilePlayersOnDisk, AChannelPlayingAHeldFileHoldsNothingOfAnotherChannel) {
    ScriptedFiles files;
    const std::string heldFile = files.add("held.flv", ScriptedFiles::clip(2000));
    const std::string otherFile = files.add("other.flv", ScriptedFiles::clip(2000));
    RecordingConsumer heldPlayer;
    RecordingConsumer otherPlayer;
    UnlistedFileFed heldStream;
    UnlistedFileFed otherStream;
    std::optional<testsupport::StalledDiskWriters> disk(heldFile);
    startFileFed(heldStream, "held", heldFile, heldPlayer);
    startFileFed(otherStream, "other", otherFile, otherPlayer);
    ASSERT_TRUE(eventually([&] { return otherPlayer.count() >= 5; }));
    EXPECT_EQ(heldPlayer.count(), 0u);
    EXPECT_EQ(files.opened("held.flv"), 0);
    {
        CloseOnAThread closer(heldStream);
        EXPECT_TRUE(closer.returned()) << "close waited for the held player";
    }
    EXPECT_TRUE(heldStream.isHeld());
    disk.reset();
    EXPECT_TRUE(eventually([&] { return !heldStream.isHeld(); }));
    EXPECT_EQ(heldPlayer.count(), 0u) << "a closed stream plays nothing";
    otherStream.close();
    for (RecordingConsumer* player : {&heldPlayer, &otherPlayer}) ClientBroadcastStream::leaveAnyStream(player);
}

// A play-list item's player is held by its file: the channel's scheduler (a stream task) starts it and
// goes on, another channel plays, and the channel closes at once; once the file answers, it lets go.
TEST(FilePlayersOnDisk, APlayListItemWhoseFileIsHeldHoldsOnlyItsOwnChannel) {
    ScriptedFiles files;
    const std::string heldFile = files.add("held.flv", ScriptedFiles::clip(2000));
    const std::string otherFile = files.add("other.flv", ScriptedFiles::clip(2000));
    RecordingConsumer heldPlayer;
    RecordingConsumer otherPlayer;
    PlayListBroadcastStream heldChannel(5);
    PlayListBroadcastStream otherChannel(5);
    std::optional<testsupport::StalledDiskWriters> disk(heldFile);
    for (auto [channel, name, file, player] : {std::tuple{&heldChannel, "held", heldFile, &heldPlayer},
                                               std::tuple{&otherChannel, "other", otherFile, &otherPlayer}}) {
        channel->setApp("live");
        channel->setName(name);
        channel->setTimings(fastTimings());
        channel->subscribe(player);
        PlayListEntrySettings item;
        item.id = 1;
        item.value = file;
        channel->setItems({item});
        channel->start();
    }
    ASSERT_TRUE(eventually([&] { return otherPlayer.count() >= 5; }));
    EXPECT_TRUE(eventually([&] { return heldChannel.isPlaying(); })) << "its scheduler started the item";
    EXPECT_EQ(heldPlayer.count(), 0u);
    {
        CloseOnAThread closer(heldChannel);
        EXPECT_TRUE(closer.returned()) << "close waited for the held player";
    }
    EXPECT_TRUE(heldChannel.isHeld());
    disk.reset();
    EXPECT_TRUE(eventually([&] { return !heldChannel.isHeld(); }));
    EXPECT_EQ(files.opened("held.flv"), 0) << "a stopped player reads nothing";
    otherChannel.close();
    for (RecordingConsumer* player : {&heldPlayer, &otherPlayer}) ClientBroadcastStream::leaveAnyStream(player);
}

// A replacement window whose file does not answer leaves the live input on, and the stream closes at once.
TEST(FilePlayersOnDisk, AReplacementWindowWhoseFileIsHeldLeavesTheLiveInputOn) {
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride(clock);
    clock.setWallMs(localWallMs(2026, 3, 10, 12, 0, 0));
    ScriptedFiles files;
    const std::string heldFile = files.add("held.flv", ScriptedFiles::clip(2000));
    RecordingConsumer player;
    ClientBroadcastStreamWithReplace stream;
    testsupport::LogCapture log;
    std::optional<testsupport::StalledDiskWriters> disk(heldFile);
    stream.setApp("live");
    stream.setName("replaced");
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.replaceFirstCheckMs = 0;
    stream.setTimings(timings);
    stream.setReplaces({{"10:00:00", "14:00:00", heldFile}});
    stream.subscribe(&player);
    stream.start();
    ASSERT_TRUE(eventually([&] { return log.contains("a job on " + heldFile + " has not returned"); }))
        << "the window's player waits for its file";
    EXPECT_FALSE(stream.isReplacing());
    stream.pushMessage(videoMessage({0x17, 0x01, 0x77}, 100).get());
    EXPECT_EQ(player.count(), 1u) << "the live input passes";
    {
        CloseOnAThread closer(stream);
        EXPECT_TRUE(closer.returned()) << "close waited for the held player";
    }
    EXPECT_TRUE(stream.isHeld());
    disk.reset();
    EXPECT_TRUE(eventually([&] { return !stream.isHeld(); }));
    ClientBroadcastStream::leaveAnyStream(&player);
}

}  // namespace
