#include "platform/Clock.h"
#include "platform/ExecutableFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

TEST(Clock, OverrideReplacesBothClocksUntilItEnds) {
    const int64_t before = platform::nowMs();
    {
        platform::ManualClock manual;
        platform::ScopedClockOverride override(manual);
        const int64_t start = platform::nowMs();
        manual.advanceMs(86'400'000);
        EXPECT_EQ(platform::nowMs() - start, 86'400'000);
        manual.setWallMs(0);
        EXPECT_EQ(platform::wallNowMs(), 0);
    }
    EXPECT_GE(platform::nowMs(), before);
    EXPECT_GT(platform::wallNowMs(), 1'600'000'000'000);
}

// Other threads read the clock while tests install overrides and end them (the process's event loops
// do), and a test's clock is freed as soon as its override ends: no read may still use it then. A read
// that did would read freed memory (AddressSanitizer) or race with the free (ThreadSanitizer).
TEST(Clock, NoReadUsesAReplacementOnceItsOverrideHasEnded) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&stop] {
            while (!stop.load()) {
                (void)platform::nowMs();
                (void)platform::wallNowMs();
            }
        });
    }
    for (int round = 0; round < 20000; ++round) {
        auto manual = std::make_unique<platform::ManualClock>();
        { platform::ScopedClockOverride override(*manual); }
        manual.reset();
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_GT(platform::wallNowMs(), 1'600'000'000'000);
}

TEST(ExecutableFolder, IsTheFolderOfTheTestProgram) {
    const std::string folder = platform::executableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_NE(folder.find("tests/platform/"), std::string::npos);
}
