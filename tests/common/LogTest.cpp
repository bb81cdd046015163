#include "common/Log.h"

#include "common/LogConfig.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <log4cpp/Category.hh>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testsupport::LogCapture;

namespace {

// As a harness ends: the log goes to a file at DEBUG, by its writer thread or by the threads that log,
// threads log without pause, and the main thread calls exit(0) while they do.
[[noreturn]] void exitWhileThreadsLog(const std::string& logProperties, bool logWriter) {
    configureLogFromFile(logProperties);
    if (logWriter) startLogWriter();
    logInfo("before the exit");
    static std::atomic<int> lines{0};
    for (int t = 0; t < 4; ++t) {
        std::thread([] {
            for (;;) logDebug("line %d", lines.fetch_add(1));
        }).detach();
    }
    testsupport::eventually([] { return lines.load() >= 1000; });
    std::exit(0);
}

}  // namespace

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
    takeRootLogPriority();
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

// exit() runs log4cpp's static destructors, which free the root category and its appenders, while the
// harness's threads may still log: their lines are dropped, and the process ends with status 0 and
// nothing on standard error (no sanitizer report); what was logged before is in the file. Several runs,
// as a run may miss the race; with and without the log's writer thread.
TEST(LogDeathTest, ThreadsThatStillLogWhileTheProcessExitsDoNoHarm) {
    testsupport::TempFolder folder;
    const std::string properties = folder.file("log4j.properties");
    testsupport::writeWholeFile(properties,
                                "log4j.rootCategory=DEBUG, FILE\n"
                                "log4j.appender.FILE=org.apache.log4j.FileAppender\n"
                                "log4j.appender.FILE.fileName=" + folder.file("exit.log") + "\n"
                                "log4j.appender.FILE.layout=org.apache.log4j.PatternLayout\n"
                                "log4j.appender.FILE.layout.ConversionPattern=%m%n\n");
    for (const bool logWriter : {false, true}) {
        for (int run = 1; run <= 5; ++run) {
            EXPECT_EXIT(exitWhileThreadsLog(properties, logWriter), ::testing::ExitedWithCode(0), "^$")
                << "run " << run << (logWriter ? " with the log's writer" : "");
        }
        EXPECT_NE(testsupport::readWholeFile(folder.file("exit.log")).find("before the exit\n"), std::string::npos);
        ::unlink(folder.file("exit.log").c_str());
    }
}
