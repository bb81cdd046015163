// The bound on what a connection has read and not answered: reading pauses at either limit or while
// the protocol holds it, and goes on once none of them holds; a decoder stopped at the limit is resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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

// A session of a real acceptor on loopback, read by the acceptor's loops, whose backlog a test drives.
struct ServedSession {
    ServedSession() {
        acceptor.handler = &handler;
        if (!acceptor.bind(testsupport::freeTcpPort())) return;
        client = std::make_unique<TestClient>(acceptor.getPort(), false);
        session = handler.session();
    }
    ~ServedSession() {
        session = SessionRef();
        handler.forget();
        if (client) client->close();
        acceptor.stop();
    }

    FirstSessionHandler handler;
    NioSocketAcceptor acceptor;
    std::unique_ptr<TestClient> client;
    SessionRef session;
};

TEST(ReceiveBacklog, ReadingPausesAtEitherLimitOrWhileHeldAndGoesOnOnceNoneHolds) {
    ServedSession served;
    ASSERT_TRUE(served.session);
    IoSession* session = served.session.get();
    {
        ReceiveBacklog backlog(session, 3, 100);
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
}

// A decoder that frames several requests out of one read stops where the backlog is full: reading waits
// while it keeps requests in its bytes, its resume runs on the session's loop once an answer leaves room
// (or at once when room was left before it asked), and reading goes on once it has framed them all.
TEST(ReceiveBacklog, ADecoderThatStopsAtTheLimitIsResumedOnceAnAnswerLeavesRoom) {
    ServedSession served;
    ASSERT_TRUE(served.session);
    IoSession* session = served.session.get();
    {
        ReceiveBacklog backlog(session, 2, 100);
        std::atomic<int> resumes{0};
        const auto resume = [&] { ++resumes; };
        struct Step {
            const char* what;
            std::function<void()> action;
            bool takes;   // takesRequest afterwards
            bool paused;
            int resumes;  // how many resumes have run (waited for)
        };
        const std::vector<Step> steps = {
            {"one request framed", [&] { backlog.take(10); }, true, false, 0},
            {"the second fills the backlog", [&] { backlog.take(10); }, false, true, 0},
            {"the decoder waits for room", [&] { backlog.waitForRoom(resume); }, false, true, 0},
            {"an answer leaves room: resumed, reading still waits", [&] { backlog.giveBack(10); }, true, true, 1},
            {"it frames one more and all its bytes are framed", [&] { backlog.take(10); backlog.framedAll(); }, false, true, 1},
            {"room is left before the decoder asks", [&] { backlog.giveBack(10); backlog.giveBack(10); }, true, false, 1},
            {"waiting with room resumes at once", [&] { backlog.waitForRoom(resume); }, true, true, 2},
            {"held meanwhile", [&] { backlog.hold(); backlog.framedAll(); }, true, true, 2},
            {"released", [&] { backlog.release(); }, true, false, 2},
        };
        for (const Step& step : steps) {
            step.action();
            EXPECT_TRUE(testsupport::eventually([&] { return resumes.load() == step.resumes; })) << step.what;
            EXPECT_EQ(backlog.takesRequest(), step.takes) << step.what;
            EXPECT_EQ(session->isReceivePaused(), step.paused) << step.what;
        }
    }
}

}  // namespace
