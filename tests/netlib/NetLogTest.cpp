/*
 * Checks that the four level helpers and the printf-style netLog reach an installed sink as levels
 * 1 to 4 with their text formatted. Without a sink, the lines reach the server log, each after its
 * level's name.
 */
#include "netlib/NetLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

// A global, since the sink is a plain function that gets no context of its own.
std::vector<std::pair<int, std::string>> received;

void recordingSink(int level, const char* text) { received.emplace_back(level, text); }

TEST(NetLog, LevelsReachTheInstalledSink) {
    received.clear();
    setNetLogSink(&recordingSink);
    netLogDebug("d");
    netLogInfo("i");
    netLogWarn("w");
    netLogError("e");
    netLog(2, "exceed the max socket %d on port %d", 5, 1935);
    // Removing the sink again lets later tests log to the server log.
    setNetLogSink(nullptr);
    std::vector<std::pair<int, std::string>> expected = {
        {1, "d"}, {2, "i"}, {3, "w"}, {4, "e"}, {2, "exceed the max socket 5 on port 1935"}};
    EXPECT_EQ(received, expected);
}

TEST(NetLog, WithoutAnInstalledSinkMessagesGoToTheServerLog) {
    testsupport::LogCapture log;
    netLogInfo("client 192.0.2.7 closed the connection on port 1935");
    netLogError("the event loops cannot start: Too many open files");
    EXPECT_TRUE(log.contains("INFO client 192.0.2.7 closed the connection on port 1935"));
    EXPECT_TRUE(log.contains("ERROR the event loops cannot start: Too many open files"));
}

}  // namespace
