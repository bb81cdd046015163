#include "netlib/NetLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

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
    setNetLogSink(nullptr);
    std::vector<std::pair<int, std::string>> expected = {
        {1, "d"}, {2, "i"}, {3, "w"}, {4, "e"}, {2, "exceed the max socket 5 on port 1935"}};
    EXPECT_EQ(received, expected);
}

TEST(NetLog, WithoutAnInstalledSinkMessagesGoToTheServerLog) {
    testsupport::LogCapture log;
    netLogInfo("a session is closed by the client");
    netLogError("Error occurred while creating IOCP: 24.");
    EXPECT_TRUE(log.contains("a session is closed by the client"));
    EXPECT_TRUE(log.contains("Error occurred while creating IOCP: 24."));
}

}  // namespace
