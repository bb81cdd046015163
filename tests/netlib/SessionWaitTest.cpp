// A wait of a session's reply outlives the session: the session is deleted only once the wait has ended.
#include "netlib/SessionRef.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "tests/support/SocketPairSession.h"

namespace {

TEST(SessionWaitTest, TheSessionIsDeletedOnlyOnceTheWaitHasEnded) {
    EventLoops loops{1};
    NioSocketAcceptor acceptor{loops};
    int peer = -1;
    IoSession* session = testsupport::openSocketPairSession(acceptor, 1, "192.0.2.7", 80, peer);
    ASSERT_NE(session, nullptr);
    // Deletes what nothing holds as soon as it is handed over.
    LazyDeleteObjectManager deletion{0};
    deletion.setDelay(LazyDeleteObjectManager::Delay::kZeroByTheAdder);

    auto wait = std::make_unique<SessionWait>(session, 60000);
    EXPECT_GT(session->keepOpenUntilTick(), platform::nowMs());
    // The session ends while its reply still waits (a job whose callbacks are dropped later).
    deletion.add(session);
    EXPECT_EQ(deletion.pendingCount(), 1u);
    wait.reset();
    EXPECT_EQ(session->keepOpenUntilTick(), 0);
    deletion.sweep();
    EXPECT_EQ(deletion.pendingCount(), 0u);
    ::close(peer);
}

}  // namespace
