// The bound on what a connection has read and not answered: reading pauses at either limit or while
// the protocol holds it, and goes on once none of them holds.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ReceiveBacklog.h"
#include "netlib/SessionRef.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"

namespace {

class FirstSessionHandler : public IoHandler {
public:
    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_session) m_session = SessionRef(session);
    }
    void sessionClosed(IoSession*) override {}
    void messageReceived(IoSession*, BaseObject*) override {}
    void messageSent(IoSession*, BaseObject*) override {}

    SessionRef session() {
        testsupport::eventually([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return static_cast<bool>(m_session);
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_session;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_session = SessionRef();
    }

private:
    std::mutex m_mutex;
    SessionRef m_session;
};

TEST(ReceiveBacklog, ReadingPausesAtEitherLimitOrWhileHeldAndGoesOnOnceNoneHolds) {
    FirstSessionHandler handler;
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    ASSERT_TRUE(acceptor.bind(testsupport::freeTcpPort()));
    TestClient client(acceptor.getPort(), false);
    SessionRef session = handler.session();
    ASSERT_TRUE(session);
    {
        ReceiveBacklog backlog(session.get(), 3, 100);
        struct Step {
            const char* what;
            std::function<void()> action;
            bool paused;
        };
        const std::vector<Step> steps = {
            {"one small request", [&] { backlog.take(10); }, false},
            {"a second", [&] { backlog.take(10); }, false},
            {"the third reaches the request limit", [&] { backlog.take(10); }, true},
            {"one answered", [&] { backlog.giveBack(10); }, false},
            {"a large one reaches the byte limit", [&] { backlog.take(80); }, true},
            {"held as well", [&] { backlog.hold(); }, true},
            {"the large one answered: still held", [&] { backlog.giveBack(80); }, true},
            {"released", [&] { backlog.release(); }, false},
            {"held with room in the backlog", [&] { backlog.hold(); }, true},
            {"released again", [&] { backlog.release(); }, false},
        };
        for (const Step& step : steps) {
            step.action();
            EXPECT_EQ(session->isReceivePaused(), step.paused) << step.what;
        }
    }
    session = SessionRef();
    handler.forget();
    client.close();
    acceptor.stop();
}

}  // namespace
