// Many threads register, find, feed and remove streams while the deferred deletion is forced to delete
// removed streams at once: a stream thread still running, or a registry path still using a removed
// stream, shows up as a race or a use after free under the sanitizers.
#include "streams/ClientBroadcastStreamManager.h"

#include "netlib/LazyDeleteObjectManager.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

TEST(RegistryConcurrencyTest, AddFindRemoveUnderManyThreadsWithForcedDeletion) {
    LazyDeleteObjectManager lazyDelete(0, 0);  // no own sweep, no minimum age: deletion right when forced
    ClientBroadcastStreamManager::Periods periods;
    periods.bitRateMs = 1;
    periods.deleteFilesMs = 1;
    ClientBroadcastStreamManager registry(periods, &lazyDelete);

    const int kThreads = 8;
    const int kRounds = 25;
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done) {
            lazyDelete.deleteAllNow();
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            RecordingConsumer consumer;
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = "ch" + std::to_string(t);
                ClientBroadcastStream* stream = new ClientBroadcastStream();
                stream->setApp("live");
                stream->setName(name);
                stream->setLiveId(t * 1000 + round);
                stream->setDelaySeconds(round % 3 == 0 ? 1 : 0);
                stream->setDataFolder(testing::TempDir() + "zelk_concurrency_" + std::to_string(t));
                stream->setTimings(fastTimings());
                stream->start();
                registry.AddClientBroadcastStream(stream);

                const std::shared_ptr<ClientBroadcastStream> found = registry.holdStream("live", name);
                ASSERT_EQ(found.get(), stream);
                found->subscribe(&consumer);
                for (int i = 0; i < 40; ++i) {
                    auto video = videoMessage({i % 10 == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(i)}, i * 100);
                    found->pushMessage(video.get());
                    auto audio = audioMessage({0xAF, 0x01, uint8_t(i)}, i * 100 + 5);
                    found->pushMessage(audio.get());
                }
                // Lookups of every key, including the other threads' streams, through the registry.
                for (int other = 0; other < kThreads; ++other) {
                    std::string otherName = "ch" + std::to_string(other);
                    registry.getLiveId("live", otherName);
                    registry.getStreamStatus(5, "live", otherName, "");
                    registry.getBitRateByName("live", otherName);
                    registry.unsubscribe("live", otherName, &consumer);
                }
                if (round % 2 == 0) {
                    registry.DelClientBroadcastStream(stream, false);
                } else {
                    registry.delStreamByLiveId(t * 1000 + round, false);
                }
                // The stream may be deleted from here on; only the registry is asked about it.
                EXPECT_FALSE(registry.getStreamStatus(5, "live", name, ""));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    done = true;
    sweeper.join();
    lazyDelete.deleteAllNow();
    EXPECT_EQ(registry.streamCount(), 0u);
    for (int t = 0; t < kThreads; ++t) {
        std::filesystem::remove_all(testing::TempDir() + "zelk_concurrency_" + std::to_string(t));
    }
}

}  // namespace
