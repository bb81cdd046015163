// An always-on channel is published and closed again and again (each publish takes the players from the
// always-on stream at its start, each close hands its players back) while players play the channel
// from other threads, as RTMP "play" commands do: every player that joins as a publication closes is
// refused there and looks again, so no closed publication lists a player once its close has returned,
// and when the last publication has closed every player is on the always-on stream.
#include "streams/AlwaysOnBroadcastStream.h"

#include "netlib/LazyDeleteObjectManager.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/ConsumerSubscriptions.h"
#include "streams/PlayServices.h"
#include "streams/StreamServices.h"
#include "tests/streams/LivePlayer.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class AlwaysOnChannel : public IPlayChannels {
public:
    bool findChannel(const std::string& app, const std::string& name, PlayChannel* out) override {
        if (app != "live" || name != "race") return false;
        out->alwaysOnFile = true;
        return true;
    }
};

TEST(StrandedPlayerConcurrency, PlayersJoiningAsPublicationsCloseAllEndOnTheAlwaysOnStream) {
    AlwaysOnBroadcastStreamManager alwaysOnRegistry;
    LazyDeleteObjectManager lazyDelete(0);  // closed publications stay in memory until the end
    ClientBroadcastStreamManager registry(ClientBroadcastStreamManager::Periods{}, &lazyDelete);
    AlwaysOnChannel channels;
    const StreamServices previousStreams = streamServices();
    StreamServices streams;
    streams.alwaysOn = &alwaysOnRegistry;
    installStreamServices(streams);
    const PlayServices previousPlays = playServices();
    PlayServices plays;
    plays.channels = &channels;
    plays.registry = &registry;
    installPlayServices(plays);

    auto* alwaysOn = new AlwaysOnBroadcastStream(false);  // file mode, without files: it sends nothing
    alwaysOn->setTimings(fastTimings());
    alwaysOn->start();
    alwaysOnRegistry.add("live", "race", alwaysOn);

    constexpr int kThreads = 3;
    constexpr int kPlayersPerThread = 4;
    std::vector<std::unique_ptr<LivePlayer>> players;
    for (int i = 0; i < kThreads * kPlayersPerThread; ++i) players.push_back(std::make_unique<LivePlayer>());

    // Every thread has played its players once before the first publication: threads start slowly on a
    // loaded machine or under a sanitizer, and one that came only after the last close would have played
    // nothing, leaving its players on no stream at all.
    std::atomic<bool> publishing{true};
    std::atomic<int> threadsPlaying{0};
    // Each thread plays its players again once per publication round, as it begins: the plays still
    // race the round's start and close, and three threads playing without a pause cannot keep the
    // publisher from the streams' locks for minutes on a machine short of processors.
    std::atomic<int> round{0};
    std::vector<std::thread> playing;
    for (int t = 0; t < kThreads; ++t) {
        playing.emplace_back([&, t] {
            auto playAll = [&] {
                for (int i = 0; i < kPlayersPerThread; ++i) {
                    EXPECT_EQ(players[t * kPlayersPerThread + i]->play("race"), PlayStart::kPlayed);
                }
            };
            playAll();
            ++threadsPlaying;
            for (int played = 0; publishing;) {
                if (round == played) {
                    std::this_thread::yield();
                    continue;
                }
                played = round;
                playAll();
            }
        });
    }
    EXPECT_TRUE(testsupport::eventually([&] { return threadsPlaying == kThreads; }));

    int strandedOnClosed = 0;  // the publisher's thread
    std::thread publisher([&] {
        for (; round < 200; ++round) {
            auto* live = new ClientBroadcastStream();
            live->setApp("live");
            live->setName("race");
            live->setTimings(fastTimings());
            // As a publish does: listed first, then started (which takes the always-on players over).
            registry.AddClientBroadcastStream(live);
            live->start();
            live->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x42}, 0).get());
            for (int i = 0; i < 10; ++i) {
                live->pushMessage(videoMessage({i == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(i)}, i * 40).get());
            }
            registry.DelClientBroadcastStream(live, false);  // closes it: its players go back
            // The close has handed on every player it listed: one listed by it now joined after.
            std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
            for (const auto& player : players) {
                if (ConsumerSubscriptions::streamOf(player->engine()) == live) ++strandedOnClosed;
            }
        }
        publishing = false;
    });
    publisher.join();
    for (std::thread& thread : playing) thread.join();

    EXPECT_EQ(strandedOnClosed, 0) << "players joined publications that had closed";
    int stranded = 0;
    {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        for (const auto& player : players) {
            if (ConsumerSubscriptions::streamOf(player->engine()) != alwaysOn) ++stranded;
        }
    }
    EXPECT_EQ(stranded, 0) << "players left on a closed publication";
    EXPECT_EQ(alwaysOn->consumerCount(), players.size());

    players.clear();  // closes the engines: they leave the always-on stream
    EXPECT_EQ(alwaysOn->consumerCount(), 0u);
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
    lazyDelete.deleteAllNow();
    installPlayServices(previousPlays);
    installStreamServices(previousStreams);
}

}  // namespace
