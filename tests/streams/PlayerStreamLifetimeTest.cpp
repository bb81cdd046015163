// What a live player joins, and what keeps it, when the channel's stream starts or closes around the
// play: a publication that has started takes the players that arrive before its first media, a stream
// that has begun closing takes no new player, and a player that waits on a stream holds it however long
// it waits.
#include "netlib/LazyDeleteObjectManager.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ConsumerSubscriptions.h"
#include "streams/PlayServices.h"
#include "streams/StreamServices.h"
#include "tests/streams/LivePlayer.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class Channels : public IPlayChannels {
public:
    bool findChannel(const std::string& app, const std::string& name, PlayChannel* out) override {
        if (app != "live" || name != "ch") return false;
        out->alwaysOnFile = alwaysOnFile;
        return true;
    }
    bool alwaysOnFile = false;
};

class PlayerStreamLifetimeTest : public testing::Test {
protected:
    void SetUp() override {
        previousStreams = streamServices();
        StreamServices streams;
        streams.alwaysOn = &alwaysOnRegistry;
        installStreamServices(streams);
        previousPlays = playServices();
        PlayServices plays;
        plays.channels = &channels;
        plays.registry = &registry;
        installPlayServices(plays);
    }
    void TearDown() override {
        players.clear();
        for (ClientBroadcastStream* stream : listed) registry.DelClientBroadcastStream(stream, false);
        LazyDeleteObjectManager::getInstance()->deleteAllNow();
        lazyDelete.deleteAllNow();
        installPlayServices(previousPlays);
        installStreamServices(previousStreams);
    }
    // The channel's always-on stream.
    AlwaysOnBroadcastStream* addAlwaysOn() {
        auto* alwaysOn = new AlwaysOnBroadcastStream(false);  // file mode, without files: it sends nothing
        alwaysOn->setTimings(fastTimings());
        alwaysOn->start();
        alwaysOnRegistry.add("live", "ch", alwaysOn);
        channels.alwaysOnFile = true;
        return alwaysOn;
    }
    // A publication of live/ch, listed as a publish lists it before it starts it.
    ClientBroadcastStream* listPublication() {
        auto* stream = new ClientBroadcastStream();
        stream->setApp("live");
        stream->setName("ch");
        stream->setTimings(fastTimings());
        registry.AddClientBroadcastStream(stream);
        listed.push_back(stream);
        return stream;
    }
    static void sendKeyFrame(ClientBroadcastStream& stream) {
        stream.pushMessage(videoMessage({0x17, 0x00, 0x01, 0x42}, 0).get());
        stream.pushMessage(videoMessage({0x17, 0x01, 0xAA}, 40).get());
    }
    LivePlayer& player(const PlayEngine::Timings& timings = PlayEngine::Timings()) {
        players.push_back(std::make_unique<LivePlayer>(timings));
        return *players.back();
    }
    static ClientBroadcastStream* streamOf(LivePlayer& player) {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        return ConsumerSubscriptions::streamOf(player.engine());
    }
    static bool gotKeyFrame(LivePlayer& player) {
        for (const Written& item : player.connection().written()) {
            if (item.dataType == 9 && item.payload == std::vector<uint8_t>{0x17, 0x01, 0xAA}) return true;
        }
        return false;
    }

    Channels channels;
    AlwaysOnBroadcastStreamManager alwaysOnRegistry;
    // No sweeps of its own: a test runs the deletion after the delay, shortened, when it wants it.
    LazyDeleteObjectManager lazyDelete{0};
    ClientBroadcastStreamManager registry{ClientBroadcastStreamManager::Periods{}, &lazyDelete};
    StreamServices previousStreams;
    PlayServices previousPlays;
    std::vector<ClientBroadcastStream*> listed;
    std::vector<std::unique_ptr<LivePlayer>> players;
};

// A publish lists its stream, starts it (which takes the always-on stream's players over) and only then
// gets its first media; the always-on stream plays meanwhile.
TEST_F(PlayerStreamLifetimeTest, PlayersArrivingBeforeAPublicationsFirstMediaGetItsMedia) {
    AlwaysOnBroadcastStream* alwaysOn = addAlwaysOn();
    ClientBroadcastStream* live = listPublication();
    LivePlayer& beforeStart = player();
    ASSERT_EQ(beforeStart.play("ch"), PlayStart::kPlayed);
    EXPECT_EQ(streamOf(beforeStart), alwaysOn) << "the always-on stream plays until the publication starts";

    live->start();
    EXPECT_EQ(streamOf(beforeStart), live);
    LivePlayer& afterStart = player();
    ASSERT_EQ(afterStart.play("ch"), PlayStart::kPlayed);
    EXPECT_EQ(streamOf(afterStart), live) << "not left behind on the always-on stream";

    sendKeyFrame(*live);
    EXPECT_TRUE(gotKeyFrame(beforeStart));
    EXPECT_TRUE(gotKeyFrame(afterStart));
    EXPECT_EQ(alwaysOn->consumerCount(), 0u);
}

TEST_F(PlayerStreamLifetimeTest, AStreamThatHasBegunClosingTakesNoNewSubscriber) {
    ClientBroadcastStream* live = listPublication();
    live->start();
    sendKeyFrame(*live);
    RecordingConsumer early;
    RecordingConsumer late;
    EXPECT_TRUE(live->subscribe(&early));
    bool ranBeforeFirst = false;
    live->close();  // still listed, as between a removal's close and its unlisting
    EXPECT_FALSE(live->subscribe(&late, [&] { ranBeforeFirst = true; }));
    EXPECT_FALSE(ranBeforeFirst) << "nothing is sent to a refused subscriber";
    EXPECT_FALSE(live->addHttpTsClient(nullptr, [&] { ranBeforeFirst = true; }));
    EXPECT_FALSE(ranBeforeFirst);
    std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
    EXPECT_EQ(ConsumerSubscriptions::streamOf(&late), nullptr);
    ClientBroadcastStream::leaveAnyStream(&early);
}

// A player of a channel whose only stream has begun closing is told what a player of an unpublished
// channel is told, or gets the always-on stream where the channel has one.
TEST_F(PlayerStreamLifetimeTest, APlayerOfAClosingStreamGetsWhatAPlayerOfAnUnpublishedChannelGets) {
    ClientBroadcastStream* live = listPublication();
    live->start();
    sendKeyFrame(*live);
    live->close();
    LivePlayer& refused = player();
    EXPECT_EQ(refused.play("ch"), PlayStart::kRefused);
    EXPECT_EQ(refused.lastStatus(), "onStatus:NetStream.Play.StreamNotFound");
    EXPECT_EQ(streamOf(refused), nullptr);

    AlwaysOnBroadcastStream* alwaysOn = addAlwaysOn();
    LivePlayer& standIn = player();
    EXPECT_EQ(standIn.play("ch"), PlayStart::kPlayed);
    EXPECT_EQ(streamOf(standIn), alwaysOn);
}

// A pull that has not delivered yet is waited on; the player holds it, so that however long it waits
// (longer than the deferred-deletion delay, which a hook shortens to nothing here) the stream it counts
// itself on is still there when the wait ends.
TEST_F(PlayerStreamLifetimeTest, APlayerWaitingOnARemovedStreamHoldsItPastTheDeferredDeletionDelay) {
    // Every thread of the pool is busy, so the wait does not look at the registry before the player
    // leaves: a stalled holder.
    BusyPacingPool busy;
    ASSERT_TRUE(busy.allBusy());

    ClientBroadcastStream* pull = listPublication();
    pull->start();
    LivePlayer& waiting = player();
    ASSERT_EQ(waiting.play("ch"), PlayStart::kPlayed);
    EXPECT_EQ(pull->waitingPlayers(), 1);

    registry.DelClientBroadcastStream(pull, false);
    listed.clear();
    lazyDelete.setMinimumAgeMs(0);
    lazyDelete.sweep();
    EXPECT_EQ(lazyDelete.pendingCount(), 0u) << "held by the waiting player, not yet handed to deletion";
    EXPECT_EQ(pull->waitingPlayers(), 1);

    players.clear();  // the wait ends: the player stops counting on the stream and lets go of it
    EXPECT_EQ(lazyDelete.pendingCount(), 1u);
    busy.release();
    // Deleted once what its close handed on has ended.
    EXPECT_TRUE(testsupport::eventually([&] {
        lazyDelete.sweep();
        return lazyDelete.pendingCount() == 0;
    }));
}

}  // namespace
