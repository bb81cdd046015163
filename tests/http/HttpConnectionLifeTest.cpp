// The life of an HTTP connection after its session closed: it stays for whoever still holds it (a URL
// handler's reference, a job of its delivery line still running) and finds itself closed, and it goes as
// soon as the last of them lets go, not after the session's deferred deletion. Run under ASan, and again
// with deferred deletion at zero.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/BlockingJobPool.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpUrlHandler.h"
#include "netlib/IoSession.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"

namespace {

using testsupport::eventually;

// Watches the connection of every request it serves (a weak reference). "/life/hold" also keeps a counted
// one; "/life/job" leaves a job on the blocking pool that ends only once the test lets it, with no reply.
class WatchingHandler : public HttpUrlHandler {
public:
    std::string getUrlPrefix() const override { return "/life/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override {
        const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watched_ = connection;
            if (request->url == "/life/hold") held_ = connection;
        }
        if (request->url != "/life/job") {
            sendTyped(session, "text/plain", "served");
            return;
        }
        HttpConnection::continueAfterJob(
            session,
            [this] {
                std::unique_lock<std::mutex> lock(mutex_);
                jobRunning_ = true;
                released_.wait_for(lock, std::chrono::seconds(60), [this] { return jobReleased_; });
            },
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                ++thensRun_;
            },
            60000, BlockingJobPool::Kind::kOther);
    }
    void Close(IoSession*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closes_;
    }

    // The watched connection, counted, or null once it is gone.
    std::shared_ptr<HttpConnection> watched() {
        std::lock_guard<std::mutex> lock(mutex_);
        return watched_.lock();
    }
    bool gone() { return watched() == nullptr; }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.reset();
    }
    void releaseJob() {
        std::lock_guard<std::mutex> lock(mutex_);
        jobReleased_ = true;
        released_.notify_all();
    }
    bool jobRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return jobRunning_;
    }
    int closes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }
    int thensRun() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thensRun_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::weak_ptr<HttpConnection> watched_;
    std::shared_ptr<HttpConnection> held_;
    bool jobRunning_ = false;
    bool jobReleased_ = false;
    int closes_ = 0;
    int thensRun_ = 0;
};

class HttpConnectionLifeTest : public testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<WatchingHandler>();
        handler = owned.get();
        port.handlers.install(HttpUrlHandlerRegistry::kClient, std::move(owned));
        ASSERT_TRUE(port.start());
        sessionsBefore = IoSession::allocatedCount();
    }
    void TearDown() override {
        if (handler != nullptr) handler->releaseJob();
    }

    // Asks for `target` on a connection of its own, then closes it, and waits until the server has
    // closed the connection (its URL handlers told).
    void askAndClose(const std::string& target, bool readsReply) {
        {
            HttpRawClient client(port.port());
            ASSERT_TRUE(client.send(getRequest(target)));
            if (readsReply) {
                ASSERT_EQ(client.readReply().body, "served");
            } else {
                ASSERT_TRUE(eventually([&] { return handler->jobRunning(); }));
            }
        }
        ASSERT_TRUE(eventually([&] { return handler->closes() == 1 && port.openConnections() == 0; }));
    }

    // The connection's session is freed with it, its shell included.
    bool sessionGone() const { return IoSession::allocatedCount() <= sessionsBefore; }

    HttpTestPort port;
    WatchingHandler* handler = nullptr;  // owned by the port's handlers
    int64_t sessionsBefore = 0;          // the sessions allocated as the test began
};

// Nobody holds a closed connection: it goes without waiting for the session's deferred deletion (30-40 s;
// the limit here is shorter, and generous for a loaded machine).
TEST_F(HttpConnectionLifeTest, AClosedConnectionThatNobodyHoldsGoesAtOnce) {
    askAndClose("/life/once", true);
    EXPECT_TRUE(eventually([&] { return handler->gone() && sessionGone(); }, std::chrono::seconds(20)));
}

// A URL handler that kept the connection finds it closed, writing nothing, for as long as it holds it;
// the connection goes when it lets go.
TEST_F(HttpConnectionLifeTest, AHeldConnectionStaysClosedUntilItsLastHolderLetsGo) {
    askAndClose("/life/hold", true);
    {
        const std::shared_ptr<HttpConnection> connection = handler->watched();
        ASSERT_NE(connection, nullptr) << "gone while a handler still holds it";
        EXPECT_TRUE(connection->isClosed());
        EXPECT_EQ(connection->write("x", 1), -1) << "a closed connection takes no bytes";
        EXPECT_EQ(HttpConnection::of(connection->session()), nullptr) << "the closed session no longer leads to it";
        EXPECT_FALSE(sessionGone()) << "the connection holds its session";
    }
    handler->letGo();
    EXPECT_TRUE(eventually([&] { return handler->gone() && sessionGone(); }, std::chrono::seconds(20)));
}

// A job of the delivery line still running when the session closed keeps the connection until it ends;
// what was to follow it on the line is dropped, and the connection goes then.
TEST_F(HttpConnectionLifeTest, AJobStillRunningAtCloseKeepsTheConnectionUntilItEnds) {
    askAndClose("/life/job", false);
    {
        const std::shared_ptr<HttpConnection> connection = handler->watched();
        ASSERT_NE(connection, nullptr) << "gone while its line's job still runs";
        EXPECT_TRUE(connection->isClosed());
    }
    handler->releaseJob();
    EXPECT_TRUE(eventually([&] { return handler->gone() && sessionGone(); }, std::chrono::seconds(20)));
    EXPECT_EQ(handler->thensRun(), 0) << "the line went on after its connection closed";
}

}  // namespace
