// The built zelkhub and its limit of open descriptors: it raises its soft limit to the hard one at start
// and says so; and when the descriptors are used up, a port whose accept fails rests instead of spinning
// its loop, names the limit, serves its open connections on, and takes connections again once
// descriptors are free.
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/RtmpTestServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;

constexpr int kWaitMs = 30000;

std::string request(int port) {
    return "GET /nothing.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Reads one reply (its head and the body its Content-Length gives) and returns its status line; "" when
// none came within the socket's time-out.
std::string replyStatus(int fd) {
    std::string received;
    char byte;
    while (received.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) received += byte;
    if (received.find("\r\n\r\n") == std::string::npos) return "";
    const size_t length = received.find("Content-Length: ");
    long body = length == std::string::npos ? 0 : std::strtol(received.c_str() + length + 16, nullptr, 10);
    while (body > 0 && ::recv(fd, &byte, 1, 0) == 1) --body;
    return received.substr(0, received.find("\r\n"));
}

// A request on a connection of its own, answered or not.
bool answersANewConnection(int port) {
    const int fd = testsupport::connectLoopback(port, 5000);
    if (fd < 0) return false;
    const bool answered = testsupport::sendEvery(fd, request(port)) && !replyStatus(fd).empty();
    ::close(fd);
    return answered;
}

TEST(DescriptorLimitEndToEnd, TheSoftLimitIsRaisedToTheHardOneAtStart) {
    RtmpTestServer::Options options;
    options.launcher = {"prlimit", "--nofile=200:1000"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.started()) << server.log();
    EXPECT_TRUE(server.waitForLog("[INFO] open descriptors: the limit is 1000, raised from 200 to the hard limit\n",
                                  kWaitMs))
        << server.log();
    const std::string limits = testsupport::readWholeFile("/proc/" + std::to_string(server.pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            1000                 1000"), std::string::npos) << limits;
}

// Two loops and a limit of 100 descriptors, of which the server holds about 40 once started; 150 idle
// connections use the rest up, and the others wait in the backlog.
TEST(DescriptorLimitEndToEnd, AcceptOutOfDescriptorsRestsServesTheOpenConnectionsAndTakesNewOnesOnceFree) {
    RtmpTestServer::Options options;
    options.extraStartup = "<event_loops>2</event_loops>";
    options.launcher = {"prlimit", "--nofile=100:100"};
    RtmpTestServer server(options);
    ASSERT_TRUE(server.httpStarted()) << server.log();
    const int port = server.httpPort();
    // Another user, served before the descriptors run out, who asks again while they are.
    const int user = testsupport::connectLoopback(port, kWaitMs);
    ASSERT_GE(user, 0);
    // In the sanitizer builds the check of a virtual call probes memory through a pipe the first time it
    // meets a type, which a process without a free descriptor cannot make: the check then reports a fault
    // that is none and ends the server. So what the server does while its descriptors are used up is done
    // once before: the user's requests (a request lets go of the one before it), a connection that
    // closes, and the passes the server makes every second.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(testsupport::sendEvery(user, request(port)));
        ASSERT_FALSE(replyStatus(user).empty()) << server.log();
    }
    const int once = testsupport::connectLoopback(port, kWaitMs);
    ASSERT_GE(once, 0);
    ::close(once);
    ASSERT_TRUE(server.waitForLog("[DEBUG] client 127.0.0.1 closed the connection on port " + std::to_string(port), kWaitMs))
        << server.log();
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<int> idle;
    for (int i = 0; i < 150; ++i) {
        const int fd = testsupport::connectLoopback(port, kWaitMs);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    const std::string warning = "[WARN] port " + std::to_string(port) +
                                " cannot accept connections: Too many open files (the process's limit of open "
                                "descriptors, 100, is reached); it tries again every 500 ms";
    EXPECT_TRUE(server.waitForLog(warning, kWaitMs)) << server.log();
    EXPECT_GE(testsupport::openDescriptors(server.pid()), 95);
    const double cpuPerSecond = testsupport::cpuPerSecondOver(server.pid(), std::chrono::seconds(3));
    EXPECT_LT(cpuPerSecond, 0.2) << "CPU seconds a second while accept fails";
    EXPECT_GE(testsupport::openDescriptors(server.pid()), 95) << "accept failed all along";

    ASSERT_TRUE(testsupport::sendEvery(user, request(port)));
    EXPECT_EQ(replyStatus(user).rfind("HTTP/1.1 ", 0), 0u) << "the open connection is served on\n" << server.log();

    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(eventually([&] { return answersANewConnection(port); }, std::chrono::milliseconds(kWaitMs)))
        << server.log();
    EXPECT_TRUE(server.waitForLog("port " + std::to_string(port) + " accepts connections again", kWaitMs)) << server.log();
    ::close(user);
}

}  // namespace
