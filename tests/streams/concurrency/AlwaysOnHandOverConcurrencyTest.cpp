// Publishers of an always-on channel come and go (each start takes the players from the always-on stream,
// each close hands them back with its last key frame) while players join and close from other threads:
// a closed player is listed nowhere, the others are listed by exactly one stream, and when they all
// leave every consumer list is empty.
#include "streams/AlwaysOnBroadcastStream.h"

#include "streams/ClientBroadcastStream.h"
#include "streams/ConsumerSubscriptions.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(AlwaysOnHandOverConcurrency, HandOversRacingPlayersThatCloseLeaveNoClosedPlayerListed) {
    AlwaysOnBroadcastStreamManager registry;
    StreamServices previous = streamServices();
    StreamServices services;
    services.alwaysOn = &registry;
    installStreamServices(services);
    auto* alwaysOn = new AlwaysOnBroadcastStream(true);
    ClientBroadcastStream::Timings timings = fastTimings();
    timings.keepAliveMs = 1;
    alwaysOn->setTimings(timings);
    alwaysOn->start();
    registry.add("live", "race", alwaysOn);

    constexpr int kPlayers = 12;
    std::vector<std::unique_ptr<RecordingConsumer>> players;
    std::vector<std::atomic<bool>> closed(kPlayers);
    for (int i = 0; i < kPlayers; ++i) {
        players.emplace_back(new RecordingConsumer());
        alwaysOn->subscribe(players.back().get());
    }

    std::atomic<bool> running{true};
    // A closed stream is freed only after the players' threads are done with it, as the server's deferred
    // deletion keeps one: a player leaving may still be on its way out of it when it closes.
    std::vector<std::unique_ptr<ClientBroadcastStream>> ended;
    std::thread publishers([&] {
        for (int round = 0; round < 40; ++round) {
            ended.emplace_back(new ClientBroadcastStream());
            ClientBroadcastStream* live = ended.back().get();
            live->setApp("live");
            live->setName("race");
            live->setTimings(fastTimings());
            live->start();  // takes the players over
            for (int i = 0; i < 20; ++i) live->pushMessage(videoMessage({i == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01}, i * 40).get());
            live->close();  // hands them back
        }
        running = false;
    });
    std::vector<std::thread> closers;
    for (int worker = 0; worker < 3; ++worker) {
        closers.emplace_back([&, worker] {
            std::mt19937 random(static_cast<unsigned>(worker));
            while (running) {
                const int i = static_cast<int>(random() % kPlayers);
                if (i % 3 != worker || closed[i]) continue;
                if (random() % 4 == 0) {
                    closed[i] = true;  // a player that closes leaves whatever stream lists it, for good
                    ClientBroadcastStream::leaveAnyStream(players[i].get());
                } else {
                    ClientBroadcastStream::leaveAnyStream(players[i].get());
                    alwaysOn->subscribe(players[i].get());
                }
            }
        });
    }
    publishers.join();
    for (std::thread& thread : closers) thread.join();

    size_t open = 0;
    {
        std::lock_guard<std::recursive_mutex> book(ConsumerSubscriptions::mutex());
        for (int i = 0; i < kPlayers; ++i) {
            ClientBroadcastStream* listedBy = ConsumerSubscriptions::streamOf(players[i].get());
            if (closed[i]) {
                EXPECT_EQ(listedBy, nullptr) << i;
            } else {
                EXPECT_EQ(listedBy, alwaysOn) << i;
                ++open;
            }
        }
    }
    EXPECT_EQ(alwaysOn->consumerCount(), open);
    for (auto& player : players) ClientBroadcastStream::leaveAnyStream(player.get());
    EXPECT_EQ(alwaysOn->consumerCount(), 0u);
    installStreamServices(previous);
}

}  // namespace
