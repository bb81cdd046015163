// The life of a session's shell after its end: it is freed as soon as nothing holds it, at the end of its
// loop's round, not after deferred deletion's 30-40 s; a SessionRef keeps it, ended, until it is let go
// of. Run under ASan, and again with deferred deletion at zero.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netlib/EventLoops.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "tests/netlib/LineEchoProtocol.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"

namespace {

using testsupport::eventually;

// Well short of deferred deletion's delay, and generous for a loaded machine.
constexpr std::chrono::seconds kWellBeforeTheDelay{20};

class SessionLifeTest : public testing::Test {
protected:
    void SetUp() override {
        acceptor.handler = &handler;
        port = testsupport::freeTcpPort();
        ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText();
        before = IoSession::allocatedCount();
    }
    void TearDown() override {
        acceptor.stop();
        handler.releaseHeld();
    }
    // A client that sends the line, reads it back and closes.
    void echoAndClose(const std::string& line) {
        TestClient client(port, false);
        ASSERT_TRUE(client.sendAll(line));
        ASSERT_EQ(client.receive(line.size()), line);
    }
    bool allEnded(int created) {
        return handler.waitAllClosed(created, 30000) && acceptor.sessionCount() == 0;
    }

    LineEchoHandler handler;
    EventLoops loops{2};
    NioSocketAcceptor acceptor{loops};
    int port = 0;
    int64_t before = 0;  // the sessions allocated as the test began
};

// Short connections, each ended by its peer: nothing of them is left once their loops have ended them.
TEST_F(SessionLifeTest, EndedSessionsThatNobodyHoldsAreFreed) {
    constexpr int kConnections = 50;
    for (int i = 0; i < kConnections; ++i) echoAndClose("short\n");
    ASSERT_TRUE(allEnded(kConnections));
    EXPECT_TRUE(eventually([&] { return IoSession::allocatedCount() <= before; }, kWellBeforeTheDelay))
        << IoSession::allocatedCount() - before << " ended sessions still allocated";
}

// A session held by a SessionRef (a reply being produced elsewhere) stays allocated and closed after its
// end, however many rounds its loop runs, and goes once the holder lets go on a thread that is no loop.
TEST_F(SessionLifeTest, AHeldSessionStaysUntilItsLastHolderLetsGo) {
    echoAndClose("wait\n");
    ASSERT_TRUE(allEnded(1));
    std::vector<SessionRef> held = handler.heldSessions();
    ASSERT_EQ(held.size(), 1u);
    loops.waitForRounds();
    loops.waitForRounds();
    EXPECT_TRUE(held.front()->isClosed());
    EXPECT_EQ(IoSession::allocatedCount(), before + 1);

    handler.releaseHeld();
    EXPECT_EQ(IoSession::allocatedCount(), before + 1) << "the test's copy still holds it";
    held.clear();
    EXPECT_TRUE(eventually([&] { return IoSession::allocatedCount() <= before; }, kWellBeforeTheDelay));
}

}  // namespace
