#include "platform/Clock.h"
#include "platform/ExecutableFolder.h"

#include <gtest/gtest.h>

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

TEST(ExecutableFolder, IsTheFolderOfTheTestProgram) {
    const std::string folder = platform::executableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_NE(folder.find("tests/platform/"), std::string::npos);
}
