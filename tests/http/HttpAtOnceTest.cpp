// Requests answered on the event loop beside requests that go to the connection's delivery line:
// replies keep the order of their requests and arrive whole, replies larger than the send queue wait
// for room without holding the worker, and answers on the worker start no thread. What needs the disk
// (a page not kept open yet, a missing page) goes to the line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/HTTPPacket.h"
#include "http/HttpConnection.h"
#include "http/HttpUrlHandler.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/SharedBytes.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

namespace {

// Answers "<url>|<count>" followed by `extraBytes` bytes of 'r', either at once (on the worker) or on
// the delivery line after a pause, so that a reply made on the worker would overtake it if the
// order were not kept.
class ReplyHandler : public HttpUrlHandler {
public:
    ReplyHandler(std::string prefix, bool atOnce, size_t extraBytes)
        : prefix_(std::move(prefix)), atOnce_(atOnce), extraBytes_(extraBytes) {}
    std::string getUrlPrefix() const override { return prefix_; }
    bool answersAtOnce(const HTTPPacket&) const override { return atOnce_; }
    void handleRequest(HTTPPacket* request, IoSession* session) override {
        const int count = ++requests;
        if (!atOnce_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sendTyped(session, "text/plain", bodyFor(request->url, count));
    }
    std::string bodyFor(const std::string& url, int count) const {
        return url + "|" + std::to_string(count) + std::string(extraBytes_, 'r');
    }
    std::atomic<int> requests{0};

private:
    const std::string prefix_;
    const bool atOnce_;
    const size_t extraBytes_;
};

// Sends the same shared bytes as the body of every reply, the way the HLS segments go out.
class SharedReplyHandler : public HttpUrlHandler {
public:
    explicit SharedReplyHandler(const std::string& body)
        : bytes_(SharedBytesRef::adopt(SharedBytes::allocate(static_cast<int>(body.size())))) {
        std::copy(body.begin(), body.end(), bytes_->data());
    }
    std::string getUrlPrefix() const override { return "/shared/"; }
    bool answersAtOnce(const HTTPPacket&) const override { return true; }
    void handleRequest(HTTPPacket*, IoSession* session) override {
        writeText(session, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_->size()) + "\r\n\r\n");
        const std::shared_ptr<HttpConnection> connection = HttpConnection::of(session);
        constexpr int kSlice = 65536;
        for (int at = 0; at < bytes_->size(); at += kSlice) {
            connection->queueShared(bytes_, at, std::min(kSlice, bytes_->size() - at));
        }
    }
    int references() const { return bytes_->references(); }

private:
    const SharedBytesRef bytes_;
};

const std::string kPage = "<html>page</html>\n";

class HttpAtOnceTest : public testing::Test {
protected:
    void SetUp() override {
        port.writeFile("web/index.html", kPage);
        port.writeFile("web/big.bin", std::string(HttpConnection::kInlineFileBytes + 1, 'b'));
        port.writeFile("web/small.txt", std::string(HttpConnection::kInlineFileBytes, 's'));
        port.writeFile("conf/startup.xml", "<startup />");
        // 600 KB replies through a 256 KiB send queue: they cannot go out at once.
        auto quickHandler = std::make_unique<ReplyHandler>("/client/", true, 600000);
        auto slowHandler = std::make_unique<ReplyHandler>("/flv/", false, 10);
        auto sharedHandler = std::make_unique<SharedReplyHandler>(std::string(700000, 'h'));
        quick = quickHandler.get();
        slow = slowHandler.get();
        shared = sharedHandler.get();
        port.handlers.install(HttpUrlHandlerRegistry::kClient, std::move(quickHandler));
        port.handlers.install(HttpUrlHandlerRegistry::kFlv, std::move(slowHandler));
        port.handlers.install(HttpUrlHandlerRegistry::kHls, std::move(sharedHandler));
        ASSERT_TRUE(port.start());
    }

    HttpTestPort port{262144};
    ReplyHandler* quick = nullptr;
    ReplyHandler* slow = nullptr;
    SharedReplyHandler* shared = nullptr;
};

TEST_F(HttpAtOnceTest, PipelinedMixedRequestsComeBackInOrderAndWhole) {
    struct Expected {
        std::string request;
        std::string status;
        std::string body;
    };
    const std::string small(HttpConnection::kInlineFileBytes, 's');
    const std::vector<Expected> expected = {
        {getRequest("/client/a"), "HTTP/1.1 200 OK", quick->bodyFor("/client/a", 1)},
        {getRequest("/index.html"), "HTTP/1.1 200 OK", kPage},
        {getRequest("/flv/b"), "HTTP/1.1 200 OK", slow->bodyFor("/flv/b", 1)},
        {getRequest("/shared/c"), "HTTP/1.1 200 OK", std::string(700000, 'h')},
        {getRequest("/small.txt"), "HTTP/1.1 200 OK", small},
        {getRequest("/missing.txt"), "HTTP/1.1 404 Not Found", ""},
        {getRequest("/big.bin"), "HTTP/1.1 200 OK", std::string(HttpConnection::kInlineFileBytes + 1, 'b')},
        {getRequest("/client/d"), "HTTP/1.1 200 OK", quick->bodyFor("/client/d", 2)},
        {getRequest("/../conf/startup.xml"), "HTTP/1.1 404 Not Found", ""},
        {getRequest("/flv/e"), "HTTP/1.1 200 OK", slow->bodyFor("/flv/e", 2)},
        {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {getRequest("/shared/f"), "HTTP/1.1 200 OK", std::string(700000, 'h')},
        {getRequest("/"), "HTTP/1.1 200 OK", kPage},
    };
    // Once as one pipelined send, once request by request after the previous reply.
    for (const bool pipelined : {true, false}) {
        HttpRawClient client(port.port());
        std::string all;
        for (const Expected& e : expected) all += e.request;
        if (pipelined) {
            ASSERT_TRUE(client.send(all));
        }
        for (const Expected& e : expected) {
            if (!pipelined) {
                ASSERT_TRUE(client.send(e.request));
            }
            const HttpRawClient::Reply reply = client.readReply();
            ASSERT_TRUE(reply.complete) << e.request;
            EXPECT_EQ(reply.statusLine, e.status) << e.request;
            EXPECT_EQ(reply.body.size(), e.body.size()) << e.request;
            EXPECT_TRUE(reply.body == e.body) << e.request;
        }
        quick->requests = 0;
        slow->requests = 0;
    }
    EXPECT_TRUE(testsupport::eventually([&] { return shared->references() == 1; }))
        << "the send queues gave back the shared bytes";
}

TEST_F(HttpAtOnceTest, KeptFilesApiRepliesAndRefusalsStartNoThread) {
    // Warm up: the workers, the disk threads and the deferred deletion's thread (started by the first
    // closed connection) run now, and the pages are kept open (their first request looked them up on
    // the disk threads).
    (void)LazyDeleteObjectManager::getInstance();
    ASSERT_EQ(HttpRawClient(port.port()).get("/").body, kPage);
    ASSERT_EQ(HttpRawClient(port.port()).get("/small.txt").body.size(),
              static_cast<size_t>(HttpConnection::kInlineFileBytes));
    const int threads = testsupport::threadCount();
    const uint64_t posted = HttpDeliveryLine::postedTasks();
    std::vector<std::unique_ptr<HttpRawClient>> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<HttpRawClient>(port.port()));
    for (auto& client : clients) {
        ASSERT_TRUE(client->send(getRequest("/index.html") + getRequest("/small.txt") + getRequest("/client/x") +
                                 getRequest("/../x") + getRequest("/shared/y")));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->readReply().body, kPage);
        EXPECT_EQ(client->readReply().body.size(), static_cast<size_t>(HttpConnection::kInlineFileBytes));
        EXPECT_TRUE(client->readReply().complete);
        EXPECT_EQ(client->readReply().statusLine, "HTTP/1.1 404 Not Found");
        EXPECT_TRUE(client->readReply().complete);
    }
    EXPECT_EQ(HttpDeliveryLine::postedTasks(), posted);
    EXPECT_EQ(testsupport::threadCount(), threads);
    // Each of these goes to a delivery line: a request that waits; a missing page, and a page not kept
    // yet, which take a look at the disk.
    struct Case {
        std::string target;
        std::string status;
        size_t bodyBytes;
    };
    const Case cases[] = {
        {"/flv/w", "HTTP/1.1 200 OK", slow->bodyFor("/flv/w", 1).size()},
        {"/nothing", "HTTP/1.1 404 Not Found", 0},
        {"/big.bin", "HTTP/1.1 200 OK", static_cast<size_t>(HttpConnection::kInlineFileBytes + 1)},
    };
    for (const Case& c : cases) {
        const uint64_t before = HttpDeliveryLine::postedTasks();
        const HttpRawClient::Reply reply = HttpRawClient(port.port()).get(c.target);
        EXPECT_EQ(reply.statusLine, c.status) << c.target;
        EXPECT_EQ(reply.body.size(), c.bodyBytes) << c.target;
        EXPECT_EQ(HttpDeliveryLine::postedTasks(), before + 1) << c.target;
    }
}

// A client that asks for many large replies and reads none: the worker goes on serving others, and the
// reader's replies are produced only as its send queue takes them (more than the queue's limit would
// close it), so all of them arrive whole once it reads.
TEST_F(HttpAtOnceTest, AClientThatDoesNotReadIsHeldWithoutHoldingTheWorker) {
    constexpr int kRequests = 40;
    HttpRawClient stalled(port.port());
    std::string requests;
    for (int i = 0; i < kRequests; ++i) requests += getRequest("/client/q" + std::to_string(i));
    ASSERT_TRUE(stalled.send(requests));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each reply is made only when the one before it is in the send queue: a few, not forty.
    EXPECT_LT(quick->requests.load(), 6);
    for (int i = 0; i < 10; ++i) {
        HttpRawClient other(port.port());
        EXPECT_EQ(other.get("/index.html").body, kPage);
        EXPECT_EQ(other.get("/shared/z").body.size(), 700000u);
    }
    EXPECT_LT(quick->requests.load(), 6);
    for (int i = 0; i < kRequests; ++i) {
        const HttpRawClient::Reply reply = stalled.readReply();
        ASSERT_TRUE(reply.complete) << i;
        EXPECT_TRUE(reply.body == quick->bodyFor("/client/q" + std::to_string(i), i + 1)) << i;
    }
}

}  // namespace
