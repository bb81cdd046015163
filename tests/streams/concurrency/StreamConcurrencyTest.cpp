// One stream fed by its producer while players come and go, the bit-rate window rolls and the delayed
// live threads spill and replay, then closed while the producer is still pushing.
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

void runStream(int delaySeconds) {
    // The test's own (another run of it may be going on beside it), removed after the stream.
    const testsupport::TempFolder folders;
    const std::string folder = folders.file("ch1");
    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch1");
    stream.setDelaySeconds(delaySeconds);
    stream.setDataFolder(folder);
    stream.setTimings(fastTimings());
    stream.start();

    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (int i = 0; producing; ++i) {
            // Timestamps 50 ms apart: a one-second delay spills every twenty messages.
            auto video = videoMessage({i % 25 == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(i)}, i * 50);
            stream.pushMessage(video.get());
            auto audio = audioMessage({0xAF, i == 0 ? uint8_t(0x00) : uint8_t(0x01), 0x12, 0x10}, i * 50 + 1);
            stream.pushMessage(audio.get());
            if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread bitRate([&] {
        while (producing) {
            stream.updateBitRate();
            stream.lastThreeSecondsBits();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::unique_ptr<RecordingConsumer>> players;
    for (int i = 0; i < 6; ++i) players.emplace_back(new RecordingConsumer());
    std::thread churn([&] {
        for (int round = 0; round < 200; ++round) {
            RecordingConsumer* player = players[round % players.size()].get();
            stream.subscribe(player);
            stream.getAudioSampleRate();
            std::unique_ptr<NotifyMessage> metaData(stream.copyMetaData());
            if (round % 3 == 0) stream.unsubscribe(player);
        }
    });
    churn.join();
    // The players still subscribed receive: with a delay, once the delay threads have spilled and
    // replayed what the producer pushed a second before.
    EXPECT_TRUE(testsupport::eventually([&] {
        return std::any_of(players.begin(), players.end(), [](const auto& player) { return player->count() > 0; });
    }));
    // Closed while the producer is still pushing; the buffer files go on the disk writers after the
    // close, and the stream is held until they have.
    ASSERT_TRUE(closeAndLetGo(stream));
    producing = false;
    producer.join();
    bitRate.join();
    for (auto& player : players) stream.unsubscribe(player.get());
    EXPECT_FALSE(std::filesystem::exists(folder + "/_buff"));
}

TEST(StreamConcurrencyTest, LiveFanOutWithPlayersComingAndGoing) { runStream(0); }

TEST(StreamConcurrencyTest, DelayedLiveWithPlayersComingAndGoing) { runStream(1); }

}  // namespace
