// The pacing of split deliveries on a manual clock.
#include "http/HttpPacing.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"

TEST(HttpPacing, TagsWaitUntilTheyAreAtMostOneSecondAhead) {
    platform::ManualClock clock;
    platform::ScopedClockOverride use(clock);
    HttpPacing pacing;
    EXPECT_EQ(pacing.delayMs(500000), 0) << "nothing is paced before the first paced tag";

    pacing.start(1000);
    struct Step {
        int advanceMs;  // real time that passes before the question
        int timestamp;
        int delay;
    };
    const Step steps[] = {
        {0, 1000, 0},
        {0, 2000, 0},      // exactly one second ahead
        {0, 2001, 1},
        {0, 5000, 3000},   // four seconds of media, none elapsed
        {2500, 5000, 500},
        {500, 5000, 0},
        {0, 900, 0},       // behind the base
        {10000, 14000, 0},
        {0, 16000, 1000},  // 13 s elapsed, 15 s of media
    };
    for (const Step& step : steps) {
        clock.advanceMs(step.advanceMs);
        EXPECT_EQ(pacing.delayMs(step.timestamp), step.delay) << "timestamp " << step.timestamp;
    }
}

TEST(HttpPacing, TheFirstStartHoldsForTheConnection) {
    platform::ManualClock clock;
    platform::ScopedClockOverride use(clock);
    HttpPacing pacing;
    pacing.start(1000);
    clock.advanceMs(2000);
    pacing.start(60000);  // a later delivery on the same connection
    EXPECT_EQ(pacing.delayMs(5000), 1000);
}

TEST(HttpPacing, MediaTimesThatWrapStayInOrder) {
    platform::ManualClock clock;
    platform::ScopedClockOverride use(clock);
    HttpPacing pacing;
    pacing.start(static_cast<int>(0xFFFFF000u));  // 4096 ms before the 32-bit wrap
    EXPECT_EQ(pacing.delayMs(0x1000), 8192 - 1000);
}
