// Clients that read slowly or not at all, on the HTTP port in this process: replies made on the
// connections' lines wait for room in the send queue without holding a thread of the shared pools, so
// that the other clients are served meanwhile and nothing polls; and what such a client pipelines behind
// a busy line is held to the connection's backlog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/PacedTaskPool.h"
#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpDeliveryLine.h"
#include "http/HttpUrlHandler.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NetMemory.h"
#include "netlib/NetPagePool.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

namespace {

using testsupport::eventually;

constexpr int kSendQueueBytes = 40960;
// Several times the send queue: most of such a reply waits for its client to read.
constexpr size_t kAnswerBytes = 64 * 1024;
// What a slow reader takes at 50 KB a second: many seconds.
constexpr size_t kLongAnswerBytes = 600 * 1024;

// An API whose answers are large texts made on the connection's line, as a listing or a forwarded
// command's JSON is.
class LargeAnswerHandler : public HttpUrlHandler {
public:
    std::string getUrlPrefix() const override { return "/admin/"; }
    void handleRequest(HTTPPacket* request, IoSession* session) override {
        const size_t bytes = request->url == "/admin/long" ? kLongAnswerBytes : kAnswerBytes;
        sendTyped(session, "text/plain", std::string(bytes, 'a'));
    }
};

// A connection to the port that asks and then reads nothing, with a small receive buffer.
int silentConnection(int port, const std::string& requests) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Bytes waiting in the socket's receive buffer.
int pendingBytes(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

// CPU seconds this process has used so far.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class HttpSlowClientTest : public testing::Test {
protected:
    void SetUp() override {
        // The kernel's buffers then hold little of a reply: the rest waits in the server for the client.
        port.socketSendBufferBytes = 4096;
        port.writeFile("web/index.html", "index");
        port.handlers.install(HttpUrlHandlerRegistry::kAdmin, std::make_unique<LargeAnswerHandler>());
        ASSERT_TRUE(port.start());
    }
    void TearDown() override {
        for (int fd : silent) ::close(fd);
        // The lines end with their sessions before the port goes.
        EXPECT_TRUE(eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
    }

    HttpTestPort port{kSendQueueBytes};
    std::vector<int> silent;
};

TEST_F(HttpSlowClientTest, ClientsThatNeverReadHoldNoThreadAndCostNoTimeWhileOthersAreServed) {
    // Twice as many as the pacing pool has threads; each has a reply waiting and three more requests.
    const int clients = 2 * PacedTaskPool::shared().threadCount();
    // What the port starts on first use is there before the count: the statistics, whose thread a file
    // reply starts once the reply is on its way. A connection's requests are served one after another,
    // so the reply to the request after the file comes once that has been done too.
    HttpRawClient warmUp(port.port());
    ASSERT_TRUE(warmUp.get("/index.html").complete);
    ASSERT_TRUE(warmUp.get("/admin/list").complete);
    const int threadsBefore = testsupport::threadCount();
    for (int i = 0; i < clients; ++i) {
        const int fd = silentConnection(port.port(), getRequest("/admin/list") + getRequest("/admin/list") +
                                                         getRequest("/index.html") + getRequest("/admin/list"));
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // Each has the first part of its reply, and the rest waits for room.
    ASSERT_TRUE(eventually([&] {
        for (int fd : silent) {
            if (pendingBytes(fd) == 0) return false;
        }
        return true;
    }));

    // Waiting costs nothing: no thread polls for room. A thread that polled would spend in every window;
    // a single burst of other work in the process (a sweep, the statistics) spends in one, so a window
    // over the bound is taken again before the test fails.
    double cpuSeconds = 0;
    double wallSeconds = 0;
    for (int window = 0; window < 3; ++window) {
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpuSeconds = processCpuSeconds() - cpuBefore;
        wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        if (cpuSeconds / wallSeconds < 0.05) break;
    }
    EXPECT_LT(cpuSeconds / wallSeconds, 0.05) << cpuSeconds << " s of CPU in " << wallSeconds << " s";
    EXPECT_EQ(testsupport::threadCount(), threadsBefore) << "no thread per waiting client";

    // Another client is served whole, by a line of its own as well as by the worker.
    HttpRawClient other(port.port());
    const HttpRawClient::Reply answer = other.get("/admin/list");
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.body.size(), kAnswerBytes);
    EXPECT_EQ(other.get("/index.html").body, "index");
}

// Blocks handed out by the process's buffer pool (what IoBuffers hold).
int poolBlocksInUse() {
    int blocks = 0;
    for (int i = 0; i < netPagePool()->pageCount(); ++i) blocks += netPagePool()->page(i).usedCount();
    return blocks;
}

// A client that asks twice for a reply larger than its send queue and then goes: the reply that waited
// for room on the connection is given back as the connection closes, not with its deferred deletion,
// which still waits for the connection itself.
TEST_F(HttpSlowClientTest, AClosedConnectionGivesItsWaitingRepliesBackAtOnce) {
    initNetPagePool(1, 16 * 1024 * 1024);  // so that the replies' buffers can be counted
    // Every loop has read once (each keeps its receive buffer), with connections that have ended.
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency(); ++i) {
        HttpRawClient warmUp(port.port());
        ASSERT_TRUE(warmUp.get("/admin/list").complete);
    }
    const int kept = poolBlocksInUse();

    const int fd = silentConnection(port.port(), getRequest("/admin/list") + getRequest("/admin/list"));
    ASSERT_GE(fd, 0);
    // The first reply is in the send queue; the second one waits on the connection for room.
    ASSERT_TRUE(eventually([&] { return pendingBytes(fd) > 0 && poolBlocksInUse() >= kept + 2; }))
        << poolBlocksInUse() << " blocks, " << kept << " before";
    ::close(fd);
    // Well before deferred deletion's 30 s.
    EXPECT_TRUE(eventually([&] { return poolBlocksInUse() <= kept; }, std::chrono::seconds(20)))
        << poolBlocksInUse() << " blocks still held, " << LazyDeleteObjectManager::getInstance()->pendingCount()
        << " objects wait for deferred deletion";
}

TEST_F(HttpSlowClientTest, SlowReadersHoldNoPoolThreadWhileTheyDownload) {
    // More readers than the pacing pool has threads, each taking 50 KB a second.
    const int readers = PacedTaskPool::shared().threadCount() + 2;
    HttpRawClient warmUp(port.port());
    ASSERT_TRUE(warmUp.get("/admin/list").complete);
    const int threadsBefore = testsupport::threadCount();
    std::atomic<int> finished{0};
    std::atomic<int> reading{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < readers; ++i) {
        slow.emplace_back([&] {
            const int fd = silentConnection(port.port(), getRequest("/admin/long"));
            if (fd < 0) return;
            char buffer[5 * 1024];
            std::string head;
            size_t body = 0;
            bool first = true;
            while (body < kLongAnswerBytes) {
                const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
                if (got <= 0) break;
                if (first) ++reading;
                first = false;
                size_t at = 0;
                if (head.find("\r\n\r\n") == std::string::npos) {
                    const size_t before = head.size();
                    head.append(buffer, static_cast<size_t>(got));
                    const size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    at = end + 4 - before;
                }
                body += static_cast<size_t>(got) - at;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
            if (body == kLongAnswerBytes) ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return reading.load() == readers; }));
    // While they read, the pool's threads are free: a look every 20 ms for two seconds finds one inside
    // a step only now and then (a reader that held one would be seen at every look).
    int looks = 0;
    int busyLooks = 0;
    for (; looks < 100; ++looks) {
        if (PacedTaskPool::shared().busyThreads() > 0) ++busyLooks;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(busyLooks, looks / 10) << "looks that found a pool thread inside a step";
    // A reply made on a line while they all read, and none of them has finished: no reader holds a
    // thread of the pool the lines share.
    HttpRawClient other(port.port());
    const HttpRawClient::Reply answer = other.get("/admin/list");
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body.size(), kAnswerBytes);
    EXPECT_EQ(finished.load(), 0) << "the slow readers take seconds more";
    // The threads that serve them are the fixed ones of the network library and the pools.
    EXPECT_EQ(testsupport::threadCount(), threadsBefore + readers) << "only the test's own reader threads";
    for (std::thread& reader : slow) reader.join();
    EXPECT_EQ(finished.load(), readers);
}

// An API whose answer waits for another program, on the blocking pool, until the test lets it go.
class HeldAnswerHandler : public HttpUrlHandler {
public:
    std::string getUrlPrefix() const override { return "/client/"; }
    void handleRequest(HTTPPacket*, IoSession* session) override {
        HttpConnection::continueAfterJob(
            session,
            [this] {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_released.wait(lock, [this] { return m_open; });
            },
            [session] { sendTyped(session, "text/plain", "held answer"); }, 60000, BlockingJobPool::Kind::kCommand);
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_released.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_open = false;  // m_mutex
};

int64_t residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

TEST(HttpBacklogTest, RefusedRequestsBehindABusyLineAreHeldToTheBacklog) {
    HttpTestPort port(kSendQueueBytes);
    auto owned = std::make_unique<HeldAnswerHandler>();
    HeldAnswerHandler* handler = owned.get();
    port.handlers.install(HttpUrlHandlerRegistry::kClient, std::move(owned));
    ASSERT_TRUE(port.start());

    const int fd = silentConnection(port.port(), getRequest("/client/Held"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([] { return HttpDeliveryLine::busyLines() == 1; }));
    const uint64_t postedBefore = HttpDeliveryLine::postedTasks();
    const int64_t residentBefore = residentKilobytes();
    // A hundred thousand requests without a Host header, each refused with 400, as fast as the socket
    // takes them.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string refused = "GET / HTTP/1.1\r\n\r\n";
    std::string flood;
    for (int i = 0; i < 1000; ++i) flood += refused;
    size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < 100000 * refused.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t put = ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
        if (put > 0) sent += static_cast<size_t>(put);
        if (put <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server stopped reading once the connection's backlog was full: what it holds is the backlog
    // and the rest of the one receive that filled it (a receive takes at most 10 KiB).
    const uint64_t posted = HttpDeliveryLine::postedTasks() - postedBefore;
    EXPECT_LT(posted, 10240 / refused.size() + HttpConnection::kMaxQueuedRequests) << sent << " bytes sent";
    EXPECT_LT(residentKilobytes() - residentBefore, 16 * 1024) << "kilobytes more resident";

    handler->release();
    ::close(fd);
    EXPECT_TRUE(eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
}

}  // namespace
