// The event loops that serve every port: shared by acceptors, and outliving a port that stops.
#include "netlib/EventLoops.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "tests/netlib/LineEchoProtocol.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/ThreadCount.h"

namespace {

// The line echo protocol, noting the name of each thread that handles a line.
class ThreadNotingHandler : public LineEchoHandler {
public:
    void sessionCreated(IoSession* session) override {
        noteThread();
        LineEchoHandler::sessionCreated(session);
    }
    void messageReceived(IoSession* session, BaseObject* message) override {
        noteThread();
        LineEchoHandler::messageReceived(session, message);
    }
    void noteThread() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.insert(name);
    }
    std::set<std::string> threads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_threads;
};

bool echoes(TestClient& client, const std::string& line) {
    return client.sendAll(line) && client.receive(line.size()) == line;
}

TEST(EventLoopsTest, ThePortsShareTheLoopsAndOnePortStoppingLeavesTheOthersServed) {
    EventLoops loops(2);
    ASSERT_TRUE(loops.ready());
    loops.start();
    ThreadNotingHandler handlers[3];
    std::vector<std::unique_ptr<NioSocketAcceptor>> ports;
    std::vector<int> numbers;
    const int before = testsupport::threadCount();
    for (int i = 0; i < 3; ++i) {
        ports.push_back(std::make_unique<NioSocketAcceptor>(loops));
        ports.back()->handler = &handlers[i];
        ports.back()->maxSessions = 64;
        numbers.push_back(testsupport::freeTcpPort());
        ASSERT_TRUE(ports.back()->bind(numbers.back())) << ports.back()->errorText();
    }
    // A port adds no thread: the loops accept its connections and run its idle sweep.
    EXPECT_EQ(testsupport::threadCount(), before);

    std::vector<std::unique_ptr<TestClient>> clients;
    for (int round = 0; round < 4; ++round) {
        for (int number : numbers) {
            clients.push_back(std::make_unique<TestClient>(number, false));
            ASSERT_TRUE(echoes(*clients.back(), "hello\n"));
        }
    }
    std::set<std::string> threads;
    for (const ThreadNotingHandler& handler : handlers) {
        const std::set<std::string> own = handler.threads();
        threads.insert(own.begin(), own.end());
    }
    EXPECT_EQ(threads, (std::set<std::string>{"event-loop-0", "event-loop-1"}));

    // The first port stops: its sessions end, the loops serve the other ports' sessions on.
    ports[0]->stop();
    EXPECT_EQ(ports[0]->sessionCount(), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
        if (i % numbers.size() == 0) {
            EXPECT_TRUE(clients[i]->waitClosedByServer()) << "client " << i;
        } else {
            EXPECT_TRUE(echoes(*clients[i], "still\n")) << "client " << i;
        }
    }
    ports[0].reset();
    std::unique_ptr<TestClient> late = std::make_unique<TestClient>(numbers[2], false);
    EXPECT_TRUE(echoes(*late, "late\n"));

    for (auto& port : ports) {
        if (port) port->stop();
    }
    for (const ThreadNotingHandler& handler : handlers) {
        for (const auto& [session, count] : handler.closeCounts()) EXPECT_EQ(count, 1) << session;
    }
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

// A gate a loop's callback waits at, as a loop held by a disk would; opened by the test. The waits have
// generous limits, so that a fault fails the test instead of hanging it.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void waitOpen() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// A watched eventfd whose callback notes that it ran and waits at a gate before it drains the descriptor.
struct HeldWatch {
    explicit HeldWatch(Gate& gate)
        : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), watch([this, &gate] {
              entered.store(true);
              gate.waitOpen();
              uint64_t count = 0;
              const ssize_t drained = ::read(fd, &count, sizeof(count));
              (void)drained;
              returned.store(true);
          }) {}
    ~HeldWatch() { ::close(fd); }
    void signal() const {
        const uint64_t one = 1;
        const ssize_t written = ::write(fd, &one, sizeof(one));
        (void)written;
    }
    const int fd;
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    LoopWatch watch;
};

// The loop is held inside one watch's callback while both watches were readable in the batch it took:
// ending the other watch waits for nothing (a loop busy elsewhere holds no unwatch), the watch can be
// freed at once, and the readiness the loop took before is dropped rather than run on the freed watch.
// Ending the held watch itself waits until its callback has returned.
TEST(EventLoopsTest, UnwatchWaitsOnlyForALoopInsideThatWatchsCallback) {
    EventLoops loops(1);
    ASSERT_TRUE(loops.ready());
    loops.start();
    Gate first;
    Gate second;
    auto holder = std::make_unique<HeldWatch>(first);
    ASSERT_TRUE(loops.watch(holder->watch, holder->fd));
    holder->signal();
    ASSERT_TRUE(testsupport::eventually([&] { return holder->entered.load(); }));
    // Both become readable while the loop is held: its next wait takes them in one batch.
    std::unique_ptr<HeldWatch> watches[2] = {std::make_unique<HeldWatch>(second), std::make_unique<HeldWatch>(second)};
    for (auto& watched : watches) {
        ASSERT_TRUE(loops.watch(watched->watch, watched->fd));
        watched->signal();
    }
    first.open();
    ASSERT_TRUE(testsupport::eventually([&] { return watches[0]->entered || watches[1]->entered; }));
    const int held = watches[0]->entered ? 0 : 1;
    std::unique_ptr<HeldWatch>& other = watches[1 - held];

    auto unwatched = std::async(std::launch::async, [&] {
        loops.unwatch(other->watch);
        other.reset();
    });
    const bool promptly = unwatched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(promptly) << "unwatch waited for a loop inside another watch's callback";

    auto heldUnwatched = std::async(std::launch::async, [&] {
        loops.unwatch(watches[held]->watch);
        return watches[held]->returned.load();
    });
    second.open();
    unwatched.wait();
    EXPECT_TRUE(heldUnwatched.get()) << "unwatch returned while the loop was inside the watch's callback";
    // The readiness taken with the held one's is dropped: the freed watch is never run (the sanitizers see
    // a run of it).
    loops.waitForRounds();
    loops.unwatch(holder->watch);
}

// A session read in batches whose end comes in a read of its loop: the loop still names the session after
// the read that ended it (the turn of batched reads, the watch of a paused one), while deferred
// deletion, with the delay at zero and run by the ending thread itself, frees whatever nothing holds the
// moment it is handed over.
struct EndInARead {
    const char* name;
    std::vector<std::string> lines;  // sent one at a time, each echoed, before the client hangs up
};

class SessionEndedInAReadTest : public testing::TestWithParam<EndInARead> {};

TEST_P(SessionEndedInAReadTest, TheLoopHoldsItUntilItsRoundEnds) {
    LazyDeleteObjectManager& deletion = *LazyDeleteObjectManager::getInstance();
    deletion.setDelay(LazyDeleteObjectManager::Delay::kZeroByTheAdder);
    EventLoops loops(1);
    ASSERT_TRUE(loops.ready());
    loops.start();
    LineEchoHandler handler;
    NioSocketAcceptor port(loops);
    port.handler = &handler;
    port.maxSessions = 8;
    const int number = testsupport::freeTcpPort();
    ASSERT_TRUE(port.bind(number)) << port.errorText();
    {
        TestClient client(number, false);
        for (const std::string& line : GetParam().lines) ASSERT_TRUE(echoes(client, line));
        handler.releaseHeld();  // a paused session is held by the handler until now
    }
    EXPECT_TRUE(handler.waitAllClosed(1, TestClient::kWaitMs));
    // Once the loop's round has ended, nothing holds the session any more: it is deleted.
    loops.waitForRounds();
    deletion.deleteAllNow();
    EXPECT_EQ(deletion.pendingCount(), 0u);
    port.stop();
    deletion.setDelay(LazyDeleteObjectManager::Delay::kMinimumAge);
}

INSTANTIATE_TEST_SUITE_P(EventLoopsTest, SessionEndedInAReadTest,
                         testing::Values(EndInARead{"ReadInBatches", {"batch\n"}},
                                         EndInARead{"PausedWhileReadInBatches", {"batch\n", "pause\n"}}),
                         [](const testing::TestParamInfo<EndInARead>& tested) { return std::string(tested.param.name); });

}  // namespace
