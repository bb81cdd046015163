// Many threads register, find, feed and remove streams while the deferred deletion is forced to delete
// removed streams at once: a stream thread still running, or a registry path still using a removed
// stream, shows up as a race or a use after free under the sanitizers.
#include "streams/ClientBroadcastStreamManager.h"

#include "common/DiskWriterPool.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;

TEST(RegistryConcurrencyTest, AddFindRemoveUnderManyThreadsWithForcedDeletion) {
    // The streams' folders, the test's own (another run of it may be going on beside it); removed once the
    // disk writers have removed what the streams left there.
    const testsupport::TempFolder folders;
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
                stream->setDataFolder(folders.file("ch" + std::to_string(t)));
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
    EXPECT_TRUE(DiskWriterPool::shared().waitUntilWritten(std::chrono::minutes(2)).empty());
}

// A registrant that lists its stream before starting it (an RTMP publish) races a delete of the channel
// from another thread (the administrator's): either the delete finds the stream started and closes it,
// or it finds it not started and the start is refused. Never does the stream run on unlisted, and each is
// deleted once its registrant lets go, with deferred deletion at once.
TEST(RegistryConcurrencyTest, ADeleteRacingAStartAfterTheListingLeavesNoStreamRunning) {
    LazyDeleteObjectManager lazyDelete(0, 0);
    ClientBroadcastStreamManager::Periods periods;
    periods.bitRateMs = 1;
    periods.deleteFilesMs = 1;
    ClientBroadcastStreamManager registry(periods, &lazyDelete);

    constexpr int kRounds = 200;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto* stream = new ClientBroadcastStream();
        stream->setApp("live");
        stream->setName("ch1");
        stream->setLiveId(round + 1);
        stream->setTimings(fastTimings());
        std::shared_ptr<ClientBroadcastStream> listed = registry.AddClientBroadcastStream(stream);
        // Both threads spin until the other is there; then a wait that grows from round to round moves
        // the start across the delete's steps.
        std::atomic<int> phase{0};
        std::thread administrator([&registry, &phase, round] {
            phase = 1;
            while (phase != 2) {
            }
            registry.delStreamByLiveId(round + 1, true);
        });
        while (phase != 1) {
        }
        phase = 2;
        for (volatile int spin = 0; spin < (round % 50) * 100; spin = spin + 1) {
        }
        const bool started = listed->start();
        administrator.join();
        if (!started) ++refused;
        ASSERT_TRUE(listed->isClosed()) << "round " << round << (started ? ", started" : ", refused");
        EXPECT_EQ(registry.streamCount(), 0u);
        listed.reset();
        EXPECT_TRUE(eventually([&] {
            lazyDelete.deleteAllNow();
            return lazyDelete.pendingCount() == 0;
        })) << "round " << round;
    }
    std::printf("of %d starts racing a delete, %d were refused\n", kRounds, refused);
}

}  // namespace
