// Replies that wait long, on the HTTP port in this process: a forwarded command and a split piece that
// the transfer program cuts late. The idle sweep and deferred deletion are shortened so that both run
// while the reply waits: a patient client still gets the whole reply, and for a client that hung up
// the waiting delivery finds its session still allocated (ASan watches) and the port serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ServerUtil.h"
#include "http/FileMediaSenders.h"
#include "http/HTTPPacket.h"
#include "http/HttpAdminAPIHandler.h"
#include "http/HttpSessionTable.h"
#include "http/HttpUrlHandler.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/SessionRef.h"
#include "server/config/ServerStartupInfo.h"
#include "server/remote/RegisterManager.h"
#include "server/stats/StatisticManager.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/TransferRequestsStandIn.h"

namespace {

using testsupport::eventually;

const std::string kIndex = "<html>index</html>\n";
// Short enough that several sweeps run while a reply waits, long enough that a busy machine's worker
// reads a request before the sweep takes the new connection for idle.
constexpr int kIdleSweepMs = 50;
constexpr int kIdleLimitMs = 1000;
// A split delivery paces its tags up to a second ahead of real time, and between two pieces it looks for
// the next one, opens it and indexes it (saving the index) on the disk threads with no wait held, so that
// its connection counts as idle meanwhile: on a loaded machine those steps alone have taken longer than
// half a second. Its idle limit exceeds both by far; a cut held back is held beyond it all the same.
constexpr int kSplitIdleLimitMs = 5000;

// Runs one sweep of the process's deferred deletion with no minimum age: whatever an ended session
// left is freed now unless something holds it.
void deleteEndedNow() {
    LazyDeleteObjectManager* lazy = LazyDeleteObjectManager::getInstance();
    lazy->setMinimumAgeMs(0);
    lazy->sweep();
    lazy->setMinimumAgeMs(LazyDeleteObjectManager::defaultMinimumAgeMs);
}

// Stands in for a forwarded admin command: answers only once the test lets it, the way a command
// relayed to another program answers when that program does.
class LateAnswerHandler : public HttpUrlHandler {
public:
    std::string getUrlPrefix() const override { return "/admin/"; }
    void handleRequest(HTTPPacket*, IoSession* session) override {
        const SessionWait wait(session, 60000);
        ++entered;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait(lock, [this] { return open_; });
        }
        sendTyped(session, "text/plain", "late answer");
        ++answered;
    }
    void Close(IoSession*) override { ++closes; }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }

    std::atomic<int> entered{0};
    std::atomic<int> answered{0};
    std::atomic<int> closes{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;  // mutex_
};

class HttpLateCommandTest : public testing::Test {
protected:
    void SetUp() override {
        port.idleSweepPeriodMs = kIdleSweepMs;
        port.idleLimitMs = kIdleLimitMs;
        port.writeFile("web/index.html", kIndex);
        auto owned = std::make_unique<LateAnswerHandler>();
        handler = owned.get();
        port.handlers.install(HttpUrlHandlerRegistry::kAdmin, std::move(owned));
        ASSERT_TRUE(port.start());
    }
    void TearDown() override { handler->release(); }

    HttpTestPort port;
    LateAnswerHandler* handler = nullptr;
};

TEST_F(HttpLateCommandTest, AClientThatHungUpLeavesNoFreedSessionBehind) {
    {
        HttpRawClient client(port.port());
        ASSERT_TRUE(client.send(getRequest("/admin/GetStreamInfo")));
        ASSERT_TRUE(eventually([&] { return handler->entered == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return handler->closes == 1; })) << "the session ended";
    deleteEndedNow();
    handler->release();
    ASSERT_TRUE(eventually([&] { return handler->answered == 1; }));
    HttpRawClient next(port.port());
    EXPECT_EQ(next.get("/").body, kIndex);
}

TEST_F(HttpLateCommandTest, APatientClientGetsTheAnswerAfterManyIdleLimits) {
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/admin/GetStreamInfo")));
    ASSERT_TRUE(eventually([&] { return handler->entered == 1; }));
    // The wait the reply is made to last: beyond the idle limit, through several sweeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleLimitMs * 2));
    EXPECT_EQ(handler->closes, 0) << "the idle sweep closed a connection whose reply was being produced";
    handler->release();
    const HttpRawClient::Reply reply = client.readReply();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, "late answer");
    EXPECT_EQ(client.get("/").body, kIndex) << "the connection is served on";
}

// Six seconds of H.264 and AAC in Matroska, a format sent as split pieces.
bool makeMkv(const std::string& path) {
    std::string output;
    const int status = testsupport::runProgram(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "6",
         "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "25", "-c:a", "aac", path},
        output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

// The real file senders behind the port, the split pieces cut by a transfer program stand-in that is
// registered in this process and whose synchronous cuts the test can hold back.
class HttpLateSplitTest : public testing::Test {
protected:
    void SetUp() override {
        port.idleSweepPeriodMs = kIdleSweepMs;
        port.idleLimitMs = kSplitIdleLimitMs;
        port.context.splitFileSeconds = 2;
        port.context.senders = &senders;
        port.writeFile("web/index.html", kIndex);
        vod = std::make_unique<ScopedVodApplications>(port, "<vods><vod id=\"1\" appname=\"vod\" /></vods>");
        port.writeFile("data/vod/keep", "");
        ASSERT_TRUE(makeMkv(port.root() + "data/vod/a.mkv"));
        auto info = std::make_unique<RegisterInfo>();
        info->protocol = "TransferEngine";
        info->ip = "127.0.0.1";
        info->commandPort = standIn.port();
        const int id = RegisterManager::getInstance().registerInfo(std::move(info));
        standIn.keepAliveWith([id] { (void)RegisterManager::getInstance().ping(id, ""); });
        settings.securityUser = "admin";
        settings.securityPassword = "secret";
        port.handlers.install(HttpUrlHandlerRegistry::kAdmin, std::make_unique<HttpAdminAPIHandler>(settings, sessions));
        ASSERT_TRUE(port.start());
    }
    void TearDown() override { standIn.releaseSplits(); }

    // The console's session cookie line, from a login on a connection of its own.
    std::string consoleCookie() {
        HttpRawClient console(port.port());
        const std::string credentials = "admin:secret";
        const HttpRawClient::Reply login = console.exchange(getRequest(
            "/admin/IsLogin", "Authorization: Basic " +
                                  ServerUtil::base64Encode(credentials.data(), static_cast<unsigned>(credentials.size())) +
                                  "\r\n"));
        const std::string cookie = login.field("Set-Cookie");
        return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    }

    ServerStartupInfo settings;
    StatisticManager statistics;
    HttpSessionTable sessions{statistics};
    FileMediaSenders senders;
    testsupport::TransferRequestsStandIn standIn;
    HttpTestPort port;
    std::unique_ptr<ScopedVodApplications> vod;
};

TEST_F(HttpLateSplitTest, APatientClientGetsEveryPieceOfALateCut) {
    testsupport::LogCapture log;
    standIn.holdSplits();
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/vod/a.mkv")));
    ASSERT_TRUE(eventually([&] { return standIn.count("StartSplit") >= 1; }));
    // Beyond the idle limit, through several sweeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSplitIdleLimitMs + 4 * kIdleSweepMs));
    standIn.releaseSplits();
    std::string received;
    EXPECT_TRUE(client.waitForClose(&received)) << "the reply without a length ends with the connection";
    const size_t body = received.find("\r\n\r\nFLV");
    ASSERT_NE(body, std::string::npos) << received.substr(0, 200);
    EXPECT_GE(standIn.count("StartSplit"), 3) << "every piece of the six seconds was cut";
    const std::string path = port.root() + "received.flv";
    testsupport::writeWholeFile(path, received.substr(body + 4));
    int32_t lastVideo = 0;
    for (const FlvTag& tag : readFlvTags(path)) {
        if (tag.type == 9) lastVideo = std::max(lastVideo, tag.timestamp);
    }
    EXPECT_GT(lastVideo, 5500) << "the reply holds the whole six seconds" << log.text();
}

TEST_F(HttpLateSplitTest, AClientThatHungUpDuringACutLeavesNoFreedSessionBehind) {
    standIn.holdSplits();
    {
        HttpRawClient client(port.port());
        ASSERT_TRUE(client.send(getRequest("/vod/a.mkv")));
        ASSERT_TRUE(eventually([&] { return standIn.count("StartSplit") >= 1; }));
    }
    // The session ends (the peer left), and its deferred deletion runs while the cut still waits.
    ASSERT_TRUE(eventually([&] { return port.openConnections() == 0; }));
    deleteEndedNow();
    standIn.releaseSplits();
    HttpRawClient next(port.port());
    EXPECT_EQ(next.get("/").body, kIndex);
}

TEST_F(HttpLateSplitTest, FiftyDeliveriesWaitingForALateCutRunOnThePoolsThreads) {
    testsupport::LogCapture log;
    standIn.holdSplits();
    std::vector<std::unique_ptr<HttpRawClient>> clients;
    const auto connect = [&](size_t count) {
        while (clients.size() < count) {
            clients.push_back(std::make_unique<HttpRawClient>(port.port()));
            ASSERT_TRUE(clients.back()->send(getRequest("/vod/a.mkv")));
        }
        ASSERT_TRUE(eventually([&] { return port.openConnections() == static_cast<int>(count); }))
            << port.openConnections() << " " << log.text();
        // Every delivery has reached its wait for the first piece.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    connect(10);
    ASSERT_TRUE(eventually([&] { return standIn.count("StartSplit") >= 1; }));
    const int withTen = testsupport::threadCount();
    connect(50);
    EXPECT_EQ(testsupport::threadCount(), withTen) << "the threads do not grow with the waiting clients";
    EXPECT_EQ(standIn.count("StartSplit"), 1) << "one cut for the piece they all wait for";
    standIn.releaseSplits();
    for (const auto& client : clients) {
        std::string received;
        EXPECT_TRUE(client->waitForClose(&received));
        EXPECT_NE(received.find("\r\n\r\nFLV"), std::string::npos) << received.substr(0, 200);
    }
}

TEST_F(HttpLateSplitTest, ForwardedCommandsWaitingForACutHoldUpNoOtherClient) {
    const std::string cookie = consoleCookie();
    ASSERT_NE(cookie, "Cookie: \r\n");
    standIn.holdSplits();
    // More commands waiting for the transfer program than the pacing pool has threads.
    constexpr int kWaiting = 6;
    const std::string body = R"({"url":"/vod/a.mkv","index":1,"startTime":0,"endTime":2})";
    // Once released, the stand-in cuts the piece for each command in turn, a run of ffmpeg each: on a
    // loaded machine the last answer comes long after the first, so a command's reply may wait for
    // every cut. A command never answered still fails the test.
    constexpr int kReplyLimitSeconds = 30 * kWaiting;
    std::vector<std::unique_ptr<HttpRawClient>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<HttpRawClient>(port.port(), kReplyLimitSeconds));
        ASSERT_TRUE(waiting.back()->send(postRequest("/admin/SplitClusterFile", body, cookie)));
    }
    // The stand-in answers one request at a time: the first is held, the others wait for it.
    ASSERT_TRUE(eventually([&] { return standIn.count("StartSplit") >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        HttpRawClient other(port.port());
        EXPECT_EQ(other.get("/").body, kIndex) << "a waiting command holds up the other clients";
    }
    // One of them hangs up; what its session left is freed while its command still waits.
    waiting.front().reset();
    ASSERT_TRUE(eventually([&] { return port.openConnections() == kWaiting - 1; }));
    deleteEndedNow();
    standIn.releaseSplits();
    for (size_t i = 1; i < waiting.size(); ++i) {
        const HttpRawClient::Reply reply = waiting[i]->readReply();
        ASSERT_TRUE(reply.complete) << reply.header;
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    }
    HttpRawClient next(port.port());
    EXPECT_EQ(next.get("/").body, kIndex);
}

TEST_F(HttpLateSplitTest, AStartPastTheEndIsRefusedWithoutAskingForACut) {
    HttpRawClient client(port.port());
    const HttpRawClient::Reply past = client.get("/vod/a.mkv?start=600");
    EXPECT_EQ(past.statusLine, "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_EQ(standIn.count("StartSplit"), 0);
    EXPECT_EQ(standIn.count("GetStreamInfo"), 1) << "the length was asked once";
}

}  // namespace
