// The send-queue stamps from which players measure how far a client lags behind.
#include "netlib/IoSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/NioSocketAcceptor.h"
#include "platform/Clock.h"

namespace {

IoBuffer* bytes(int count) {
    auto* buffer = new IoBuffer(count);
    std::vector<uint8_t> zeros(static_cast<size_t>(count));
    buffer->putBytes(zeros.data(), count);
    return buffer;
}

// A session over one end of a socket pair whose other end never reads.
class IoSessionSendLagTest : public testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        peer = pair[1];
        session = new IoSession(pair[0], &acceptor, 1, "192.0.2.7", 1935);
    }
    void TearDown() override {
        delete session;
        close(peer);
    }

    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
    // Loops of its own that never start: the session is driven by the test alone, and deleted directly.
    EventLoops loops{1};
    NioSocketAcceptor acceptor{loops};
    IoSession* session = nullptr;
    int peer = -1;
};

TEST_F(IoSessionSendLagTest, NoLagBeforeAnythingIsQueuedOrAfterAnIdleQueue) {
    EXPECT_EQ(session->getSendLagMs(), 0u);
    session->enqueueWrite(bytes(10));  // sent at once: the peer's socket has room
    clock.advanceMs(60000);
    session->enqueueWrite(bytes(10));  // a minute of silence is no lag
    EXPECT_EQ(session->getSendLagMs(), 0u);
}

TEST_F(IoSessionSendLagTest, LagGrowsWhileBuffersWaitBehindAStuckSend) {
    // A buffer larger than the socket pair can take stays in flight.
    session->enqueueWrite(bytes(8 << 20));
    const int64_t stuckAt = session->getLastSentQueuedTick();
    clock.advanceMs(1000);
    session->enqueueWrite(bytes(10));
    clock.advanceMs(40000);
    session->enqueueWrite(bytes(10));
    EXPECT_EQ(session->getLastQueuedTick() - stuckAt, 41000);
    EXPECT_EQ(session->getSendLagMs(), 41000u);
    EXPECT_EQ(session->getQueuedBuffers(), 2);
}

}  // namespace
