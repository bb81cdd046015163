// FLV files of the web folder through the real file senders: each is paced piece by piece, and fifty
// downloads at once go side by side on the pools' threads, each whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/FileMediaSenders.h"
#include "http/FlvStreamBytes.h"
#include "http/HttpDeliveryLine.h"
#include "netlib/IoBuffer.h"
#include "server/stats/StatisticManager.h"
#include "tests/http/HttpRawClient.h"
#include "tests/http/HttpTestPort.h"
#include "tests/support/Eventually.h"
#include "tests/support/ThreadCount.h"

namespace {

constexpr int kSendQueueBytes = 40960;
constexpr int kPieceBytes = kSendQueueBytes / 5;  // as the test port sets it
constexpr int kPiecePauseMs = 10;

// An FLV file of key frames whose bodies are numbered bytes: about `bytes` long.
std::string flvFile(int bytes) {
    IoBuffer file;
    putFlvStreamHeader(file);
    std::vector<uint8_t> body(1000);
    for (uint32_t tag = 0; file.limit() < bytes; ++tag) {
        body[0] = 0x17;
        for (size_t i = 1; i < body.size(); ++i) body[i] = static_cast<uint8_t>(tag + i);
        putFlvTag(file, 9, tag * 40, body.data(), static_cast<int>(body.size()));
    }
    return std::string(reinterpret_cast<const char*>(file.array()), static_cast<size_t>(file.limit()));
}

// The in-process port with the real file senders and `clip` as web/clip.flv.
struct ClipPort {
    explicit ClipPort(const std::string& clip) : port(kSendQueueBytes) {
        port.context.senders = &senders;
        port.writeFile("web/clip.flv", clip);
    }
    FileMediaSenders senders;
    HttpTestPort port;
};

TEST(HttpPacedFileTest, PipelinedRequestsWaitForAPacedFileBeforeThem) {
    const std::string file = flvFile(kPieceBytes * 4);
    FileMediaSenders senders;
    HttpTestPort port(kSendQueueBytes);
    port.context.senders = &senders;
    port.writeFile("web/clip.flv", file);
    port.writeFile("web/page.html", "page");
    ASSERT_TRUE(port.start());
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/clip.flv") + getRequest("/page.html") + getRequest("/missing.html") +
                            getRequest("/clip.flv")));
    for (const char* expected : {"clip", "page", "missing", "clip"}) {
        const HttpRawClient::Reply reply = client.readReply();
        ASSERT_TRUE(reply.complete) << expected;
        if (std::string(expected) == "clip") {
            EXPECT_EQ(reply.field("Content-Type"), "Video/x-flv");
            EXPECT_EQ(reply.body.substr(reply.body.size() - (file.size() - 13)), file.substr(13));
        } else if (std::string(expected) == "page") {
            EXPECT_EQ(reply.body, "page");
        } else {
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found");
        }
    }
}

// The viewer's statistics record lasts as long as the file goes out, not only until it is queued.
TEST(HttpPacedFileTest, ADownloadsViewerIsListedUntilItsLastByteWasSent) {
    constexpr int kPieces = 40;  // 400 ms of pauses
    const std::string file = flvFile(kPieceBytes * kPieces);
    ClipPort clip(file);
    HttpTestPort& port = clip.port;
    ASSERT_TRUE(port.start());
    const auto flvViewers = [] {
        int count = 0;
        for (const ClientUserInfo& user : StatisticManager::getInstance().getUserInfos("", "")) {
            if (user.type == 5 && user.ip == "127.0.0.1") ++count;
        }
        return count;
    };
    const int before = flvViewers();
    HttpRawClient client(port.port());
    ASSERT_TRUE(client.send(getRequest("/clip.flv")));
    ASSERT_TRUE(client.waitForBytes(kPieceBytes)) << "the first piece";
    EXPECT_EQ(flvViewers(), before + 1) << "while the paced pieces go out";
    ASSERT_TRUE(client.readReply().complete);
    EXPECT_TRUE(testsupport::eventually([&] { return flvViewers() == before; }));
}

TEST(HttpPacedFileTest, FiftyPacedDownloadsGoSideBySideOnThePoolsThreads) {
    constexpr size_t kClients = 50;
    constexpr int kPieces = 60;
    const std::string file = flvFile(kPieceBytes * kPieces);
    ClipPort clip(file);
    HttpTestPort& port = clip.port;
    ASSERT_TRUE(port.start());
    const auto expectWhole = [&](const HttpRawClient::Reply& reply) {
        ASSERT_TRUE(reply.complete) << reply.header;
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        // After the rebuilt onMetaData the file's tags, unchanged.
        const std::string tags = file.substr(13);
        ASSERT_GE(reply.body.size(), tags.size());
        EXPECT_EQ(reply.body.substr(reply.body.size() - tags.size()), tags);
    };
    {
        // One download first: it starts the pools, and shows the pacing of one.
        HttpRawClient client(port.port());
        const auto began = std::chrono::steady_clock::now();
        expectWhole(client.get("/clip.flv"));
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kPieces * kPiecePauseMs));
    }
    // Its end has run its course too (the deferred deletion is under way).
    ASSERT_TRUE(testsupport::eventually([&] { return port.openConnections() == 0; }));
    ASSERT_TRUE(testsupport::eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = testsupport::threadCount();
    std::vector<std::unique_ptr<HttpRawClient>> clients;
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<HttpRawClient>(port.port()));
        ASSERT_TRUE(clients.back()->send(getRequest("/clip.flv")));
    }
    int most = testsupport::threadCount();
    for (const auto& client : clients) {
        expectWhole(client->readReply());
        most = std::max(most, testsupport::threadCount());
    }
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(most, before);
    // One after another they would take at least kClients * kPieces pauses (30 s).
    EXPECT_LT(took, std::chrono::milliseconds(kClients * kPieces * kPiecePauseMs / 2));
}

}  // namespace
