// The turns of a channel's recording decisions: each comes once every earlier turn of its channel has
// ended, whatever order they end in, and never waits for another channel's; new files of a channel are
// named by distinct seconds.
#include "streams/RecordingTurns.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RecordingTurns, ATurnComesOnceEveryEarlierTurnOfItsChannelHasEnded) {
    RecordingTurns turns;
    std::vector<std::string> came;
    RecordingTurns::TurnRef first = turns.take("live/a");
    RecordingTurns::TurnRef second = turns.take("live/a");
    RecordingTurns::TurnRef third = turns.take("live/a");
    RecordingTurns::TurnRef other = turns.take("live/b");

    EXPECT_TRUE(turns.hasCome(first));
    EXPECT_TRUE(turns.hasCome(other)) << "another channel's turns do not wait";
    EXPECT_FALSE(turns.waitForTurn(second, [&] { came.push_back("second"); }));
    EXPECT_FALSE(turns.waitForTurn(third, [&] { came.push_back("third"); }));

    // A later turn that ends first lets nothing go: the second still waits for the first.
    RecordingTurns::TurnRef fourth = turns.take("live/a");
    fourth.reset();
    EXPECT_TRUE(came.empty());
    first.reset();
    EXPECT_EQ(came, std::vector<std::string>{"second"});
    EXPECT_TRUE(turns.hasCome(second));
    EXPECT_FALSE(turns.hasCome(third));
    second.reset();
    EXPECT_EQ(came, (std::vector<std::string>{"second", "third"}));
    EXPECT_TRUE(turns.waitForTurn(third, [&] { came.push_back("again"); })) << "come already: not kept";
    third.reset();
    other.reset();
    EXPECT_EQ(came.size(), 2u);
}

TEST(RecordingTurns, WhatWaitsHoldsItsTurnUntilItHasRun) {
    RecordingTurns turns;
    RecordingTurns::TurnRef first = turns.take("live/a");
    RecordingTurns::TurnRef second = turns.take("live/a");
    RecordingTurns::TurnRef third = turns.take("live/a");
    bool thirdCame = false;
    // The second's work holds its turn (as a recording decision does until its file is taken), and lets
    // go of it only once it has run: the third comes then, not when the second's owner lets go.
    EXPECT_FALSE(turns.waitForTurn(second, [held = second] {}));
    EXPECT_FALSE(turns.waitForTurn(third, [&] { thirdCame = true; }));
    second.reset();
    EXPECT_FALSE(thirdCame);
    first.reset();
    EXPECT_TRUE(thirdCame);
}

TEST(RecordingTurns, NewFilesOfAChannelAreNamedByDistinctSeconds) {
    platform::ManualClock clock;
    clock.setWallMs(int64_t{1'700'000'100} * 1000);
    platform::ScopedClockOverride override(clock);
    RecordingTurns turns;
    RecordingTurns::TurnRef held = turns.take("live/a");
    struct Case {
        const char* channel;
        int64_t firstFrame;
        int64_t named;
    };
    const Case cases[] = {
        {"live/a", 1'700'000'090, 1'700'000'090},
        {"live/a", 1'700'000'090, 1'700'000'091},  // begun within the second of the one before
        {"live/a", 1'700'000'090, 1'700'000'092},
        {"live/a", 1'700'000'091, 1'700'000'093},  // not before the names given
        {"live/b", 1'700'000'090, 1'700'000'090},  // another channel's names are its own
        {"live/a", 1'700'000'095, 1'700'000'095},  // a later second is its own
    };
    for (const Case& c : cases) EXPECT_EQ(turns.nameSecond(c.channel, c.firstFrame), c.named) << c.channel;

    // A channel with no turn left whose last name is in a past second is forgotten as the next turn is
    // taken; one named in this second is kept, so that a publication within it is named after it.
    held.reset();
    EXPECT_EQ(turns.nameSecond("live/c", 1'700'000'100), 1'700'000'100);
    (void)turns.take("live/d");
    EXPECT_EQ(turns.nameSecond("live/a", 1'700'000'090), 1'700'000'090);
    EXPECT_EQ(turns.nameSecond("live/c", 1'700'000'100), 1'700'000'101);
}

}  // namespace
