// A thread waited for no later than a deadline, as the server's stop waits for its threads.
#include "common/TimedJoinThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

TEST(TimedJoinThread, AThreadBusyAtTheDeadlineIsLeftRunningAndJoinedOnceItHasEnded) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    TimedJoinThread thread;
    thread.start([released, &finished] {
        released.wait_for(std::chrono::seconds(60));
        finished.store(true);
    });
    EXPECT_FALSE(thread.joinBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    EXPECT_TRUE(thread.joinable());
    EXPECT_FALSE(finished.load());

    release.set_value();
    EXPECT_TRUE(thread.joinBy(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(thread.joinable());
    // Nothing left to wait for, even with the deadline passed.
    EXPECT_TRUE(thread.joinBy(std::chrono::steady_clock::now()));
}
