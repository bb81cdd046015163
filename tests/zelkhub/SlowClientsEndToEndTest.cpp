// Clients of the built zelkhub that pipeline requests on the HTTP port and then read nothing, keeping
// their connections open with a byte now and then: they hold no thread the server shares, so another
// user's RTMP VOD play keeps its pace, and RTSP and HTTP requests of others are answered, while the
// server spends next to no CPU on them.
#include "common/ServerUtil.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestMedia.h"
#include "tests/zelkhub/LibrtmpPlayer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::cpuPerSecondOver;
using testsupport::eventually;
using testsupport::readWholeFile;

std::string get(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The first line of a reply (up to its CR), read within the socket's time-out; "" when none came.
std::string firstLine(int fd) {
    std::string received;
    char byte;
    while (received.find("\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) received += byte;
    return received.substr(0, received.find("\r\n"));
}

TEST(SlowClientsEndToEnd, ConnectionsThatNeverReadFreezeNoOtherUsersPlayOrRequest) {
    RtmpTestServer::Options options;
    options.vodInfo = R"(<vods><vod id="2" appname="vod" datapath="" sso="false" createDate="2026-01-01 00:00:00" /></vods>)";
    // Socket buffers that hold little of a reply: the rest waits in the server for the client.
    options.sendBufferSize = 65536;
    RtmpTestServer server(options);
    std::filesystem::create_directories(server.file("data/vod"));
    testsupport::TestMedia media;
    media.seconds = 30;
    ASSERT_TRUE(testsupport::makeTestClip(media, server.file("data/vod/clip.flv")));
    // Megabytes a second: far more than the sockets hold.
    testsupport::TestMedia noisy;
    noisy.seconds = 8;
    noisy.size = "640x360";
    noisy.noisy = true;
    ASSERT_TRUE(testsupport::makeTestClip(noisy, server.file("data/vod/big.flv")));
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int pid = ServerUtil::findProcessOfProgram(server.file("zelkhub"));
    ASSERT_GT(pid, 0);
    // The server's own CPU a second while nobody is connected: its periodic work.
    const double idleCpuPerSecond = cpuPerSecondOver(pid, std::chrono::seconds(2));

    // Eight clients each ask for a forwarded API answer and three whole files, with a small receive
    // buffer, and read nothing.
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        const int fd = testsupport::connectLoopback(server.httpPort(), 30000, 4096);
        ASSERT_GE(fd, 0);
        std::string requests = get(server.httpPort(), "/client/ListVodInfos");
        for (int file = 0; file < 3; ++file) requests += get(server.httpPort(), "/vod/big.flv");
        ASSERT_TRUE(testsupport::sendEvery(fd, requests));
        silent.push_back(fd);
    }
    // A byte of an unfinished request every so often keeps them from the idle sweep.
    std::atomic<bool> done{false};
    std::thread keepOpen([&] {
        while (!done.load()) {
            for (int fd : silent) (void)::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 30 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct Stop {
        std::atomic<bool>& done;
        std::thread& thread;
        std::vector<int>& fds;
        ~Stop() {
            done = true;
            thread.join();
            for (int fd : fds) ::close(fd);
        }
    } stop{done, keepOpen, silent};
    // Each has its API answer and the beginning of its first file, and the rest waits for it to read.
    ASSERT_TRUE(eventually([&] {
        for (int fd : silent) {
            char received[8192];
            const ssize_t got = ::recv(fd, received, sizeof(received), MSG_PEEK | MSG_DONTWAIT);
            if (got <= 0 || std::string(received, static_cast<size_t>(got)).find("Video/x-flv") == std::string::npos) {
                return false;
            }
        }
        return true;
    })) << server.log();

    // Waiting for them costs the server next to nothing beyond its periodic work, once what their
    // requests set off only once has been done (a disk thread copies a file asked for again into memory):
    // a loop that spins while they wait costs as much in every window.
    double waitingCpuPerSecond = 0;
    for (int window = 0; window < 5; ++window) {
        waitingCpuPerSecond = cpuPerSecondOver(pid, std::chrono::seconds(2));
        if (waitingCpuPerSecond - idleCpuPerSecond < 0.05) break;
    }
    EXPECT_LT(waitingCpuPerSecond - idleCpuPerSecond, 0.05)
        << "CPU seconds a second: " << waitingCpuPerSecond << " while they wait, " << idleCpuPerSecond << " idle";

    // Another user's RTMP VOD play keeps the pace of its file: in six seconds it gets seconds of media
    // (a player held up by the silent clients got nothing at all).
    const std::vector<LibrtmpPlayer::Packet> played = playFor(server.url("vod/clip.flv"), 6);
    const std::vector<uint32_t> pictures = timestampsOf(played, 9);
    ASSERT_FALSE(pictures.empty()) << server.log();
    EXPECT_GT(pictures.back() - pictures.front(), 3000u) << "media milliseconds played";

    // An RTSP OPTIONS and an HTTP file request of others are answered (held up, they got no answer
    // within ten seconds); the sockets give up after 30 s.
    const int rtsp = testsupport::connectLoopback(server.rtspPort(), 30000);
    ASSERT_GE(rtsp, 0);
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::sendEvery(rtsp, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    EXPECT_EQ(firstLine(rtsp), "RTSP/1.0 200 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ::close(rtsp);
    const int http = testsupport::connectLoopback(server.httpPort(), 30000);
    ASSERT_GE(http, 0);
    asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::sendEvery(http, get(server.httpPort(), "/vod/clip.flv")));
    EXPECT_EQ(firstLine(http), "HTTP/1.1 200 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ::close(http);
    EXPECT_TRUE(server.running());
}

}  // namespace
