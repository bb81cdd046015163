#include "common/BlockingJobPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/Eventually.h"

namespace {

TEST(BlockingJobPoolTest, JobsBeyondItsThreadsWaitTheirTurnAndAllRun) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    {
        BlockingJobPool pool(3);
        for (int i = 0; i < 12; ++i) {
            pool.submit([&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --running;
                ++finished;
            });
        }
        pool.submit([] { throw std::runtime_error("a failed job"); });
        ASSERT_TRUE(testsupport::eventually([&] { return running.load() == 3; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(running.load(), 3) << "a full pool queues";
        release = true;
        // The destructor runs what is still queued.
    }
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(finished.load(), 12);
}

}  // namespace
