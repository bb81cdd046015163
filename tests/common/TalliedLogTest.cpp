#include "common/TalliedLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"

namespace {

class TalliedLogTest : public testing::Test {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
    TalliedLog log{60000, 2};
};

// The first event of a key is told at the next flush; those that follow within the period are counted by
// kind and told together once it has passed, with what the last of them said. Another key is not held
// back by the first.
TEST_F(TalliedLogTest, OneLinePerKeyPerPeriodWithTheCountsOfItsEvents) {
    log.count("10.0.0.1", 0, "first");
    std::vector<TalliedLog::Line> due = log.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].key, "10.0.0.1");
    EXPECT_EQ(due[0].counts, (std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(due[0].last, "first");

    log.count("10.0.0.1", 0);
    log.count("10.0.0.1", 1);
    log.count("10.0.0.1", 1, "fourth");
    log.count("10.0.0.2", 1);
    clock.advanceMs(59999);
    due = log.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].key, "10.0.0.2");
    clock.advanceMs(1);
    due = log.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].key, "10.0.0.1");
    EXPECT_EQ(due[0].counts, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(due[0].total(), 3u);
    EXPECT_EQ(due[0].last, "fourth");
    EXPECT_TRUE(log.takeDue().empty()) << "nothing more to tell";
}

// A key whose period has passed with nothing to tell is forgotten: its next event is told at once.
TEST_F(TalliedLogTest, AQuietKeyIsToldAtOnceAgain) {
    log.count("10.0.0.1", 0);
    ASSERT_EQ(log.takeDue().size(), 1u);
    clock.advanceMs(120000);
    EXPECT_TRUE(log.takeDue().empty());
    log.count("10.0.0.1", 0);
    EXPECT_EQ(log.takeDue().size(), 1u);
}

// Beyond kMaxKeys keys, events about further keys are counted under one key of their own, and told.
TEST_F(TalliedLogTest, TheKeysRememberedAreBounded) {
    for (size_t i = 0; i < TalliedLog::kMaxKeys; ++i) log.count("key " + std::to_string(i), 0);
    log.count("one more", 0);
    log.count("and another", 1);
    const std::vector<TalliedLog::Line> due = log.takeDue();
    ASSERT_EQ(due.size(), TalliedLog::kMaxKeys + 1);
    uint64_t others = 0;
    for (const TalliedLog::Line& line : due) {
        EXPECT_NE(line.key, "one more");
        if (line.key == TalliedLog::kOtherKeys) others = line.total();
    }
    EXPECT_EQ(others, 2u);
}

}  // namespace
