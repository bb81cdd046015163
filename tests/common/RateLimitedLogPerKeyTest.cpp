#include "common/RateLimitedLogPerKey.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Clock.h"

namespace {

class RateLimitedLogPerKeyTest : public testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
    RateLimitedLogPerKey log{60000};
};

// Each key gets its first line, then none until its period has passed; the line that gets through says
// how many were held back meanwhile, whatever their key.
TEST_F(RateLimitedLogPerKeyTest, OneLinePerKeyPerPeriod) {
    EXPECT_EQ(log.due("10.0.0.1"), std::optional<uint64_t>(0));
    EXPECT_EQ(log.due("10.0.0.2"), std::optional<uint64_t>(0)) << "another key is not held back by the first";
    clock.advanceMs(59999);
    EXPECT_FALSE(log.due("10.0.0.1"));
    EXPECT_FALSE(log.due("10.0.0.1"));
    EXPECT_FALSE(log.due("10.0.0.2"));
    clock.advanceMs(1);
    EXPECT_EQ(log.due("10.0.0.1"), std::optional<uint64_t>(3));
    EXPECT_EQ(log.due("10.0.0.2"), std::optional<uint64_t>(0));
    EXPECT_FALSE(log.due("10.0.0.2"));
}

// A flood of keys fills the table up to its bound: lines about further keys are held back until the
// remembered keys' periods have passed, and counted.
TEST_F(RateLimitedLogPerKeyTest, TheKeysRememberedAreBounded) {
    for (size_t i = 0; i < RateLimitedLogPerKey::kMaxKeys; ++i) {
        ASSERT_TRUE(log.due("key " + std::to_string(i))) << i;
    }
    EXPECT_FALSE(log.due("one more"));
    EXPECT_FALSE(log.due("and another"));
    clock.advanceMs(60000);
    EXPECT_EQ(log.due("one more"), std::optional<uint64_t>(2));
}

}  // namespace
