#include "common/Log.h"

#include "tests/support/LogCapture.h"

#include <log4cpp/Category.hh>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::LogCapture;

TEST(Log, TextFunctionsPrintPercentSignsLiterally) {
    LogCapture capture;
    logWarnText("rate 100%s done %d");
    EXPECT_EQ(capture.text(), "WARN rate 100%s done %d\n");
}

TEST(Log, FormatFunctionsFormatAtTheirPriority) {
    LogCapture capture;
    logError("%s=%d %lld", "port", 1935, 1LL << 40);
    logInfo("plain");
    EXPECT_EQ(capture.text(), "ERROR port=1935 1099511627776\nINFO plain\n");
}

TEST(Log, LinesBelowTheRootPriorityAreDropped) {
    LogCapture capture;
    log4cpp::Category::getRoot().setPriority(log4cpp::Priority::INFO);
    logDebug("hidden %d", 1);
    logDebugText("hidden");
    logInfoText("shown");
    EXPECT_EQ(capture.text(), "INFO shown\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    LogCapture capture;
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) logInfo("%d %s", t, payload.c_str());
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream lines(capture.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 5 + 2 + payload.size()) << line;
        EXPECT_EQ(line.substr(line.size() - payload.size()), payload);
    }
    EXPECT_EQ(count, 8 * 200);
}
