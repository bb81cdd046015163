/*
 * Tests that waitFor succeeds only once every token it handed out has been let go of, even one
 * captured by a callback destroyed without running.
 */
#include "common/ReleaseWait.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

TEST(ReleaseWait, WaitsUntilEveryCopyIsLetGoOfAlsoByACallbackDroppedUnrun) {
    ReleaseWait nothingHeld;
    EXPECT_TRUE(nothingHeld.waitFor(std::chrono::milliseconds(0)));

    ReleaseWait wait;
    auto unrun = std::make_unique<std::function<void()>>([token = wait.token()] {});
    std::shared_ptr<void> held = wait.token();
    EXPECT_FALSE(wait.waitFor(std::chrono::milliseconds(20)));
    unrun.reset();
    EXPECT_FALSE(wait.waitFor(std::chrono::milliseconds(20)));
    // The last token is let go of on another thread while waitFor is blocked.
    std::thread letGo([&held] { held.reset(); });
    EXPECT_TRUE(wait.waitFor(std::chrono::seconds(20)));
    letGo.join();
}
