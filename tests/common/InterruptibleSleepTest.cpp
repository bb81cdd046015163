#include "common/InterruptibleSleep.h"

#include "platform/Clock.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

namespace {

constexpr int64_t kHourMs = 3600 * 1000;

// A stop as an owner keeps it, counting the sleeper's looks at it.
struct Stop {
    std::atomic<bool> set{false};
    std::atomic<int> looks{0};
    std::function<bool()> predicate() {
        return [this] {
            ++looks;
            return set.load();
        };
    }
};

// Runs `sleep` on a thread of its own, sets the stop and wakes the sleep once the sleeper has looked at
// the stop (it holds the sleep's lock from its look until it sleeps, so only the wake can end it then),
// and returns its answer. A sleep that the wake does not end fails the test instead of keeping it
// waiting for an hour.
bool answerAfterStop(InterruptibleSleep& pause, Stop& stop, const std::function<bool()>& sleep) {
    stop.looks = 0;
    auto sleeper = std::async(std::launch::async, sleep);
    EXPECT_TRUE(testsupport::eventually([&] { return stop.looks > 0; }));
    stop.set = true;
    pause.wake();
    if (sleeper.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the stop did not end the sleep";
        std::abort();
    }
    return sleeper.get();
}

TEST(InterruptibleSleep, EndsAtTheDeadlineOrAtOnceWhenItsOwnerStops) {
    InterruptibleSleep pause;
    Stop stop;
    EXPECT_TRUE(pause.sleepUntil(platform::nowMs() + 20, stop.predicate())) << "the deadline passed";
    EXPECT_TRUE(pause.sleepUntil(platform::nowMs() - 1, stop.predicate())) << "a deadline already past";

    EXPECT_FALSE(answerAfterStop(pause, stop,
                                 [&] { return pause.sleepUntil(platform::nowMs() + kHourMs, stop.predicate()); }));
    EXPECT_FALSE(pause.sleepUntil(platform::nowMs() + kHourMs, stop.predicate())) << "stopped before it began";

    stop.set = false;
    EXPECT_TRUE(answerAfterStop(pause, stop, [&] {
        pause.sleepUntilStopped(stop.predicate());
        return true;
    }));
}

}  // namespace
