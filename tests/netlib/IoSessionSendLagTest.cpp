// The send-queue stamps from which players measure how far a client lags behind.
#include "netlib/IoSession.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/support/SocketPairSession.h"

namespace {

using testsupport::plug;
using testsupport::zeroBytes;

// A session over one end of a socket pair whose other end never reads, on a clock the test moves.
class IoSessionSendLagTest : public testsupport::SocketPairSessionTest {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
};

TEST_F(IoSessionSendLagTest, NoLagBeforeAnythingIsQueuedOrAfterAnIdleQueue) {
    EXPECT_EQ(session->getSendLagMs(), 0u);
    session->enqueueWrite(zeroBytes(10));  // sent at once: the peer's socket has room
    clock.advanceMs(60000);
    session->enqueueWrite(zeroBytes(10));  // a minute of silence is no lag
    EXPECT_EQ(session->getSendLagMs(), 0u);
}

TEST_F(IoSessionSendLagTest, LagGrowsWhileBuffersWaitBehindAStuckSend) {
    // A buffer larger than the socket pair can take stays in flight.
    plug(*session);
    const int64_t stuckAt = session->getLastSentQueuedTick();
    clock.advanceMs(1000);
    session->enqueueWrite(zeroBytes(10));
    clock.advanceMs(40000);
    session->enqueueWrite(zeroBytes(10));
    EXPECT_EQ(session->getLastQueuedTick() - stuckAt, 41000);
    EXPECT_EQ(session->getSendLagMs(), 41000u);
    EXPECT_EQ(session->getQueuedBuffers(), 2);
}

}  // namespace
