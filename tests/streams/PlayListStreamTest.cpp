// Play-list channels over scripted files: a loop channel repeats its file with timestamps going on, a
// time-of-day channel switches items at the window's edge (manual clock) and keeps its outputs only
// while something plays, a live item plays another stream with its headers first, split pieces play in
// the order the item's duration gives, and an item dropped from the list ends.
#include "streams/PlayListBroadcastStream.h"

#include "platform/Clock.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ITsEngine.h"
#include "streams/StreamServices.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/ScriptedFiles.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>

#include <ctime>
#include <set>

namespace {

using testsupport::eventually;

ClientBroadcastStream::Timings listTimings() {
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.playListPassMs = 5;
    return timings;
}

void configure(PlayListBroadcastStream& channel, const std::string& name) {
    channel.setApp("live");
    channel.setName(name);
    channel.setLiveId(7);
    channel.setTimings(listTimings());
}

PlayListEntrySettings fileItem(int id, const std::string& path, int scheduledTime = -1, int duration = -1) {
    PlayListEntrySettings item;
    item.id = id;
    item.type = PlayListEntrySettings::kFile;
    item.value = path;
    item.scheduledTime = scheduledTime;
    item.duration = duration;
    return item;
}

void expectNeverBack(const std::vector<Received>& seen) {
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].timestamp, seen[i - 1].timestamp) << i;
}

TEST(PlayListStreamTest, ALoopChannelRepeatsItsFileWithTimestampsGoingOn) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", {{'D', 0}, {'K', 0}, {'A', 20}, {'I', 40}});
    PlayListBroadcastStream channel(5);
    configure(channel, "loop");
    RecordingConsumer player;
    channel.subscribe(&player);
    channel.setItems({fileItem(1, a)});
    channel.start();
    ASSERT_TRUE(eventually([&] { return player.count() >= 10; }));
    EXPECT_TRUE(channel.isPlaying());
    channel.close();
    const std::vector<Received> seen = player.received();
    expectNeverBack(seen);
    EXPECT_EQ(seen[3].timestamp, seen[2].timestamp) << "the second pass starts on the last timestamp";
    EXPECT_EQ(seen[5].timestamp, 80);
    EXPECT_EQ(seen[9].timestamp, 120);
    ClientBroadcastStream::leaveAnyStream(&player);
}

class FakeTsEngine : public ITsEngine {
public:
    void addUdpClient(const std::string&) override { ++udp; }
    void addHlsClient(const std::string&) override {}
    void removeAllUdpClients() override { udp = 0; }
    void removeAllHlsClients() override {}
    void addHttpClient(TsClient*) override {}
    void removeHttpClient(TsClient*) override {}
    int udpClientCount() override { return udp; }
    int hlsClientCount() override { return 0; }
    int getClientCount() override { return udp; }
    int udp = 0;
};

class ChannelOutputsFake : public ILiveChannels, public IStreamOutputFactory {
public:
    bool findNamesById(int, std::string*, std::string*) override { return false; }
    bool findOutputsById(int liveId, ChannelOutputs* out) override {
        if (liveId != 7) return false;
        out->enableTS = true;
        out->tsAddress = "239.0.0.1:1234";
        return true;
    }
    IPushEngine* createPushEngine(ClientBroadcastStream&, const std::string&) override { return nullptr; }
    ClientBroadcastStream* createOutputStream(const StreamOutputEntry&) override { return nullptr; }
    ITsEngine* createTsEngine(ClientBroadcastStream&) override { return new FakeTsEngine(); }
};

TEST(PlayListStreamTest, ItemsPlayInTheirWindowsAndTheOutputsOnlyWhileOneDoes) {
    platform::ManualClock clock;
    platform::ScopedClockOverride override(clock);
    ChannelOutputsFake outputs;
    StreamServices services;
    services.liveChannels = &outputs;
    services.outputFactory = &outputs;
    ScopedStreamServices scoped(services);
    ScriptedFiles files;
    const std::string morning = files.add("morning.flv", ScriptedFiles::clip(3000, 100, 100));
    const std::string nine = files.add("nine.flv", {{'A', 0}, {'A', 100}, {'A', 200}, {'A', 300}});
    clock.setWallMs(localWallMs(2026, 3, 10, 12, 0, 0));

    PlayListBroadcastStream channel(4);
    configure(channel, "day");
    RecordingConsumer player;
    channel.subscribe(&player);
    channel.setItems({fileItem(1, morning, 8 * 3600, 3600), fileItem(2, nine, 9 * 3600, 1800)});
    channel.start();
    channel.addTsOutput(0, "239.0.0.1:1234");
    // Nothing scheduled at noon: no outputs.
    ASSERT_TRUE(eventually([&] { return !channel.getOutputStatus(0, ""); }));
    EXPECT_FALSE(channel.isPlaying());

    clock.setWallMs(localWallMs(2026, 3, 10, 8, 59, 59));
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(10);  // the file is paced by the clock
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return player.count() >= 3;
    }));
    EXPECT_TRUE(channel.getOutputStatus(0, "")) << "rebuilt from the configuration";
    EXPECT_EQ(player.received()[0].className, "VideoMessage");

    clock.setWallMs(localWallMs(2026, 3, 10, 9, 0, 0));
    const size_t before = player.count();
    ASSERT_TRUE(eventually([&] {
        clock.advanceMs(10);
        std::vector<Received> seen = player.received();
        return seen.size() > before && seen.back().className == "AudioMessage";
    }));
    channel.close();
    const std::vector<Received> seen = player.received();
    expectNeverBack(seen);
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(PlayListStreamTest, ALiveItemPlaysItsSourceWithTheSourcesHeadersFirst) {
    // Listed in the process's registry, which hands it to deferred deletion when it goes.
    auto* source = new ClientBroadcastStream();
    source->setApp("live");
    source->setName("playlist-source");
    source->setTimings(fastTimings());
    source->start();
    source->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x64}, 0).get());  // AVC sequence header
    source->pushMessage(audioMessage({0xAF, 0x00, 0x12, 0x10}, 0).get());  // AAC configuration
    source->pushMessage(videoMessage({0x17, 0x01, 0xAB}, 40).get());
    ClientBroadcastStreamManager::getInstance().AddClientBroadcastStream(source);

    PlayListBroadcastStream channel(5);
    configure(channel, "relay");
    RecordingConsumer player;
    channel.subscribe(&player);
    PlayListEntrySettings live;
    live.id = 1;
    live.type = PlayListEntrySettings::kLive;
    live.value = "live/playlist-source";
    channel.setItems({live});
    channel.start();
    // The subscription's catch-up (the key frame) is the first message the channel receives: the
    // source's headers go first.
    ASSERT_TRUE(eventually([&] { return player.count() >= 4; }));
    source->pushMessage(videoMessage({0x27, 0x01, 0xCD}, 80).get());
    ASSERT_TRUE(eventually([&] { return player.count() >= 5; }));
    const std::vector<Received> seen = player.received();
    EXPECT_EQ(seen[0].payload, (std::vector<uint8_t>{0x17, 0x00, 0x01, 0x64}));
    EXPECT_EQ(seen[1].payload, (std::vector<uint8_t>{0x17, 0x01, 0xAB}));
    EXPECT_EQ(seen[2].payload, (std::vector<uint8_t>{0xAF, 0x00, 0x12, 0x10}));
    EXPECT_EQ(seen[3].payload, (std::vector<uint8_t>{0x17, 0x01, 0xAB}));
    EXPECT_EQ(seen[4].payload, (std::vector<uint8_t>{0x27, 0x01, 0xCD}));
    EXPECT_EQ(seen[4].timestamp - seen[3].timestamp, 40);
    channel.close();
    EXPECT_EQ(source->consumerCount(), 0u) << "the channel left its source";
    ClientBroadcastStreamManager::getInstance().DelClientBroadcastStream(source, false);
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(PlayListStreamTest, SplitPiecesPlayFromThePieceTheDurationPointsInto) {
    ScriptedFiles files;
    const std::string whole = files.add("show.flv", {{'D', 0}});
    files.add("show.flv.split/p1.flv", {{'K', 0}});
    files.add("show.flv.split/p2.flv", {{'A', 0}});
    files.add("show.flv.split/p3.flv", {{'I', 0}});
    files.add("show.flv.split/show.flv.finish", {});
    testsupport::writeWholeFile(files.path("show.flv.split/show.flv.ini"),
                                "[Files]\n1=p1.flv;60000\n2=p2.flv;60000\n3=p3.flv;60000\n");
    PlayListBroadcastStream channel(5);
    configure(channel, "split");
    RecordingConsumer player;
    channel.subscribe(&player);
    channel.setItems({fileItem(1, whole, -1, 130)});  // 130 s into 180 s: the third piece first
    channel.start();
    ASSERT_TRUE(eventually([&] { return player.count() >= 6; }));
    channel.close();
    std::vector<uint8_t> order;
    for (const Received& message : player.received()) order.push_back(message.payload[0]);
    order.resize(6);
    EXPECT_EQ(order, (std::vector<uint8_t>{0x27, 0x17, 0xAF, 0x27, 0x17, 0xAF}));
    expectNeverBack(player.received());
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(PlayListStreamTest, AnItemDroppedFromTheListEndsAndTheNextOneStarts) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", ScriptedFiles::clip(60000, 100, 100));
    const std::string b = files.add("b.flv", {{'A', 0}, {'A', 50}});
    PlayListBroadcastStream channel(5);
    configure(channel, "edit");
    RecordingConsumer player;
    channel.subscribe(&player);
    channel.setItems({fileItem(1, a), fileItem(2, b)});
    channel.start();
    ASSERT_TRUE(eventually([&] { return player.count() >= 2; }));
    channel.setItems({fileItem(2, b)});
    ASSERT_TRUE(eventually([&] {
        std::vector<Received> seen = player.received();
        return seen.back().className == "AudioMessage" && seen.back().payload[0] == 0xAF && files.opened("b.flv") > 0;
    }));
    channel.close();
    expectNeverBack(player.received());
    ClientBroadcastStream::leaveAnyStream(&player);
}

TEST(PlayListStreamTest, SwitchingItemsPausesTheFileAndResumesItWithTheTimelineGoingOn) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", ScriptedFiles::clip(60000, 100, 100));
    const std::string b = files.add("b.flv", {{'A', 0}, {'A', 50}, {'A', 100}, {'A', 150}});
    PlayListBroadcastStream channel(5);
    configure(channel, "switch");
    RecordingConsumer player;
    channel.subscribe(&player);
    channel.setItems({fileItem(1, a), fileItem(2, b)});
    channel.start();
    ASSERT_TRUE(eventually([&] { return player.count() >= 4; }));
    channel.switchLive(fileItem(2, b));  // a pauses, b plays
    ASSERT_TRUE(eventually([&] { return player.received().back().className == "AudioMessage" && files.opened("b.flv") > 0; }));
    const size_t beforeResume = player.count();
    channel.switchLive(fileItem(1, a));  // a resumes where it stopped
    ASSERT_TRUE(eventually([&] { return player.count() >= beforeResume + 3; }));
    channel.close();
    const std::vector<Received> seen = player.received();
    expectNeverBack(seen);
    EXPECT_EQ(files.opened("a.flv"), 1) << "resumed, not played again from its start";
    ClientBroadcastStream::leaveAnyStream(&player);
}

PlayListEntrySettings liveItem(int id, const std::string& source) {
    PlayListEntrySettings item;
    item.id = id;
    item.type = PlayListEntrySettings::kLive;
    item.value = source;
    return item;
}

// A live item that names the channel itself, or a channel whose live item names this one, would make
// the channel deliver to itself under its own locks: it is refused with one line, the next item plays,
// and players and the channel's removal are answered at once.
TEST(PlayListStreamTest, ALiveItemThatLeadsBackToItsChannelIsSkippedForTheNextItem) {
    ScriptedFiles files;
    const std::string a = files.add("a.flv", {{'K', 0}, {'A', 20}, {'I', 40}});
    ClientBroadcastStreamManager& registry = ClientBroadcastStreamManager::getInstance();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> channels;  // name, the name its live item plays
    };
    const Case cases[] = {
        {"itself", {{"cycle-self", "cycle-self"}}},
        {"A->B->A", {{"cycle-a", "cycle-b"}, {"cycle-b", "cycle-a"}}},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        std::vector<PlayListBroadcastStream*> channels;
        std::vector<std::unique_ptr<RecordingConsumer>> players;
        for (const auto& [name, source] : c.channels) {
            auto* channel = new PlayListBroadcastStream(5);
            configure(*channel, name);
            channel->setItems({liveItem(1, "live/" + source), fileItem(2, a)});
            registry.AddClientBroadcastStream(channel);
            channels.push_back(channel);
        }
        for (PlayListBroadcastStream* channel : channels) channel->start();
        for (PlayListBroadcastStream* channel : channels) {
            players.push_back(std::make_unique<RecordingConsumer>());
            const auto started = std::chrono::steady_clock::now();
            channel->subscribe(players.back().get());
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.what;
            ASSERT_TRUE(eventually([&] { return players.back()->count() >= 3; })) << c.what << ": the file item plays";
        }
        EXPECT_TRUE(log.contains("leads back to the channel itself")) << c.what;
        const auto removing = std::chrono::steady_clock::now();
        for (PlayListBroadcastStream* channel : channels) registry.DelClientBroadcastStream(channel, false);
        EXPECT_LT(std::chrono::steady_clock::now() - removing, std::chrono::seconds(5)) << c.what;
        for (auto& player : players) ClientBroadcastStream::leaveAnyStream(player.get());
    }
}

}  // namespace
