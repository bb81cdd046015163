// The wait of a writer whose beginning the disk refused: which errors are waited out, and how often the
// writer tries again, on a clock the test moves.
#include "common/RoomWait.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using Refusal = RoomWait::Refusal;

// Only a disk without room is waited out: a folder that cannot be for any other reason never will be.
TEST(RoomWait, OnlyAWantOfRoomIsWaitedOut) {
    const struct {
        int error;
        bool waits;
    } cases[] = {
        {ENOSPC, true}, {EDQUOT, true}, {EACCES, false}, {ENOTDIR, false},
        {EROFS, false}, {ENOENT, false}, {EIO, false},   {EFBIG, false},
    };
    for (const auto& tried : cases) {
        SCOPED_TRACE(std::strerror(tried.error));
        EXPECT_EQ(RoomWait::forWantOfRoom(tried.error), tried.waits);
        RoomWait wait;
        EXPECT_EQ(wait.refused(tried.error), tried.waits ? Refusal::kWaitBegins : Refusal::kNotForRoom);
        EXPECT_EQ(wait.waiting(), tried.waits);
    }
}

// One try a second while the disk stays full, however often a point to begin from comes; the wait is said
// once, at its first refusal, and its end once; a later wait is said again.
TEST(RoomWait, AWriterTriesAtMostOnceASecondAndSaysEachWaitOnce) {
    platform::ManualClock clock;
    platform::ScopedClockOverride installed(clock);
    RoomWait wait;
    EXPECT_TRUE(wait.due()) << "a writer that does not wait tries at once";
    EXPECT_FALSE(wait.begun()) << "it began without a wait";

    EXPECT_EQ(wait.refused(ENOSPC), Refusal::kWaitBegins);
    clock.advanceMs(RoomWait::kRetryMs - 1);
    EXPECT_FALSE(wait.due());
    clock.advanceMs(1);
    EXPECT_TRUE(wait.due());
    EXPECT_EQ(wait.refused(EDQUOT), Refusal::kWaitGoesOn);
    EXPECT_FALSE(wait.due()) << "the second is counted from the last refused try";
    clock.advanceMs(RoomWait::kRetryMs);
    EXPECT_TRUE(wait.begun()) << "its end is said";
    EXPECT_FALSE(wait.waiting());
    EXPECT_TRUE(wait.due());

    EXPECT_EQ(wait.refused(ENOSPC), Refusal::kWaitBegins) << "a new outage is said anew";
    EXPECT_EQ(wait.refused(EACCES), Refusal::kNotForRoom);
    EXPECT_FALSE(wait.waiting()) << "an error no room mends ends the wait";
    EXPECT_TRUE(wait.due());
}

}  // namespace
