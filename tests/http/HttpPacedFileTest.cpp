// FLV files of the web folder through the real file senders: each is paced piece by piece, and fifty
// downloads at once go side by side on the pools' threads, each whole.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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
#include "tests/support/LoopbackClient.h"
#include "tests/support/ReceiveBefore.h"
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

// GETs of one target, each on a connection of its own, whose replies are read side by side as their
// bytes come, noting the order of two moments of each: its first body bytes, and its whole reply.
class DownloadsSideBySide {
public:
    struct Download {
        int fd = -1;
        std::string bytes;
        size_t headerBytes = 0;  // with the blank line; 0 until the header is whole
        size_t length = 0;       // the body's, from Content-Length
        bool started = false;    // some of the body has come
        bool whole = false;
    };

    DownloadsSideBySide(int port, const std::string& target, size_t count) : m_downloads(count) {
        for (Download& download : m_downloads) {
            download.fd = testsupport::connectLoopback(port);
            testsupport::sendEvery(download.fd, getRequest(target));
        }
    }
    ~DownloadsSideBySide() {
        for (const Download& download : m_downloads) ::close(download.fd);
    }
    DownloadsSideBySide(const DownloadsSideBySide&) = delete;
    DownloadsSideBySide& operator=(const DownloadsSideBySide&) = delete;

    // Reads until every reply is whole, calling `eachRound` as it reads; false when one ends short, or
    // nothing comes within the wait limit.
    bool readAll(const std::function<void()>& eachRound) {
        for (size_t whole = 0; whole < m_downloads.size();) {
            eachRound();
            std::vector<pollfd> entries;
            for (const Download& download : m_downloads) {
                entries.push_back({download.whole ? -1 : download.fd, POLLIN, 0});
            }
            const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kReplyWaitLimit);
            if (::poll(entries.data(), entries.size(), static_cast<int>(limit.count())) <= 0) return false;
            for (size_t i = 0; i < m_downloads.size(); ++i) {
                if (entries[i].revents == 0) continue;
                Download& download = m_downloads[i];
                if (testsupport::receiveBefore(download.fd, download.bytes, std::chrono::steady_clock::now()) <= 0) {
                    return false;
                }
                noteProgress(download);
                if (download.whole) ++whole;
            }
        }
        return true;
    }
    const std::vector<Download>& downloads() const { return m_downloads; }
    // How many replies were whole when the last of them got its first body bytes: none when the
    // downloads went side by side, all the others when each waited for the one before it.
    size_t wholeWhenTheLastStarted() const { return m_wholeWhenTheLastStarted; }

private:
    void noteProgress(Download& download) {
        if (download.headerBytes == 0) {
            const size_t end = download.bytes.find("\r\n\r\n");
            if (end == std::string::npos) return;
            download.headerBytes = end + 4;
            const size_t at = download.bytes.find("\r\nContent-Length: ");
            if (at < end) download.length = std::strtoull(download.bytes.c_str() + at + 18, nullptr, 10);
        }
        const size_t body = download.bytes.size() - download.headerBytes;
        if (body > 0 && !download.started) {
            download.started = true;
            if (++m_started == m_downloads.size()) m_wholeWhenTheLastStarted = m_whole;
        }
        if (body >= download.length && !download.whole) {
            download.whole = true;
            ++m_whole;
        }
    }

    std::vector<Download> m_downloads;
    size_t m_started = 0;
    size_t m_whole = 0;
    size_t m_wholeWhenTheLastStarted = 0;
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
    // After the rebuilt onMetaData the file's tags, unchanged.
    const std::string tags = file.substr(13);
    const auto endsWithTheTags = [&](const std::string& body) {
        return body.size() >= tags.size() && body.compare(body.size() - tags.size(), tags.size(), tags) == 0;
    };
    {
        // One download first: it starts the pools, and shows the pacing of one.
        HttpRawClient client(port.port());
        const auto began = std::chrono::steady_clock::now();
        const HttpRawClient::Reply reply = client.get("/clip.flv");
        ASSERT_TRUE(reply.complete) << reply.header;
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        EXPECT_TRUE(endsWithTheTags(reply.body));
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kPieces * kPiecePauseMs));
    }
    // Its end has run its course too (the deferred deletion is under way).
    ASSERT_TRUE(testsupport::eventually([&] { return port.openConnections() == 0; }));
    ASSERT_TRUE(testsupport::eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = testsupport::threadCount();
    DownloadsSideBySide downloads(port.port(), "/clip.flv", kClients);
    int most = before;
    ASSERT_TRUE(downloads.readAll([&] { most = std::max(most, testsupport::threadCount()); }));
    for (const DownloadsSideBySide::Download& download : downloads.downloads()) {
        EXPECT_EQ(download.bytes.substr(0, download.bytes.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_TRUE(endsWithTheTags(download.bytes.substr(download.headerBytes)));
    }
    EXPECT_EQ(most, before);
    // One after another, each would have waited for all those before it (their pauses alone take 30 s);
    // side by side, all are under way before the first of them is whole. A machine too busy to let the
    // test send its requests within one download's time may see a few finish first.
    EXPECT_LT(downloads.wholeWhenTheLastStarted(), kClients / 2);
}

}  // namespace
