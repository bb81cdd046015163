/*
 * Checks HoldCount, whose tokens are shared pointers. It reports held until every token and each
 * copy is gone, and waitFor returns whether that happened in time.
 */
#include "common/HoldCount.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

TEST(HoldCount, WaitsUntilEveryTokenIsLetGoOfAlsoByACallbackDroppedUnrun) {
    HoldCount nothingHeld;
    EXPECT_FALSE(nothingHeld.held());
    EXPECT_TRUE(nothingHeld.waitFor(std::chrono::milliseconds(0)));

    HoldCount holds;
    auto unrun = std::make_unique<std::function<void()>>([token = holds.token()] {});
    std::shared_ptr<void> held = holds.token();
    std::shared_ptr<void> copy = held;
    EXPECT_TRUE(holds.held());
    EXPECT_FALSE(holds.waitFor(std::chrono::milliseconds(20)));
    // Destroying the never-run function frees its captured token, yet the copy made from held
    // still holds.
    unrun.reset();
    held.reset();
    EXPECT_FALSE(holds.waitFor(std::chrono::milliseconds(20))) << "a copy of a token still holds";
    std::thread letGo([&copy] { copy.reset(); });
    EXPECT_TRUE(holds.waitFor(std::chrono::seconds(20)));
    letGo.join();
    EXPECT_FALSE(holds.held());
    holds.waitUntilReleased();
}
