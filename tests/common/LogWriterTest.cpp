#include "common/LogWriter.h"

#include "common/EndProcess.h"
#include "common/Log.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"

#include <log4cpp/Category.hh>
#include <log4cpp/LayoutAppender.hh>
#include <log4cpp/threading/Threading.hh>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::eventually;

namespace {

using log4cpp::LoggingEvent;
using log4cpp::Priority;

// Keeps the events it is given; each write first passes the gate (not owned), shut until a test opens it,
// as a write to a disk that does not answer would wait.
class GatedAppender : public log4cpp::LayoutAppender {
public:
    explicit GatedAppender(testsupport::Gate& gate) : log4cpp::LayoutAppender("gated"), gate_(gate) {}

    std::vector<LoggingEvent> written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const LoggingEvent& event : written()) texts.push_back(event.message);
        return texts;
    }

    void close() override {}

protected:
    void _append(const LoggingEvent& event) override {
        gate_.pass();
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back(event);
    }

private:
    testsupport::Gate& gate_;
    mutable std::mutex mutex_;
    std::vector<LoggingEvent> written_;
};

std::chrono::system_clock::time_point timeOf(const LoggingEvent& event) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(event.timeStamp.getSeconds()) +
                                                 std::chrono::microseconds(event.timeStamp.getMicroSeconds()));
}

// A category of the test's own with the gated appender alone (not the root's, which the other tests use),
// and a writer for it. The gate is opened before the writer is destroyed, which waits for its write.
class LogWriterTest : public ::testing::Test {
protected:
    LogWriterTest()
        : category_(log4cpp::Category::getInstance(
              std::string("log-writer-test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        category_.setAdditivity(false);
        category_.addAppender(appender);  // not owned
    }
    ~LogWriterTest() override {
        gate.open();
        writer_.reset();
        category_.removeAppender(&appender);
    }

    LogWriter& startWriter(size_t queueBytes) {
        writer_ = std::make_unique<LogWriter>(category_, queueBytes);
        return *writer_;
    }

    // Queues a line and waits until the writer holds it at the gate.
    void holdAWrite(LogWriter& writer) {
        writer.queue(Priority::INFO, "held");
        ASSERT_TRUE(eventually([&] { return gate.arrivals() == 1; }));
    }

    log4cpp::Category& category_;
    testsupport::Gate gate;
    GatedAppender appender{gate};
    std::unique_ptr<LogWriter> writer_;
};

TEST_F(LogWriterTest, CallsReturnWhileAWriteIsHeldAndTheLinesComeInOrderWithTheirCallersTimesAndThreads) {
    LogWriter& writer = startWriter(1024 * 1024);
    holdAWrite(writer);

    struct Caller {
        std::string threadId;
        std::chrono::system_clock::time_point before;
        std::chrono::system_clock::time_point after;
    };
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    std::vector<Caller> callers(kThreads);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            callers[t].threadId = log4cpp::threading::getThreadId();
            callers[t].before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
            for (int i = 0; i < kLines; ++i) {
                writer.queue(i % 2 == 0 ? Priority::INFO : Priority::ERROR, std::to_string(t) + " " + std::to_string(i));
            }
            callers[t].after = std::chrono::system_clock::now();
            ++returned;
        });
    }
    const bool allReturned = eventually([&] { return returned.load() == kThreads; });
    const int arrivalsWhileHeld = gate.arrivals();
    gate.open();
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(allReturned) << "log calls waited for the held write";
    EXPECT_EQ(arrivalsWhileHeld, 1);

    ASSERT_TRUE(eventually([&] { return appender.written().size() == 1 + kThreads * kLines; }));
    const std::vector<LoggingEvent> written = appender.written();
    EXPECT_EQ(written[0].message, "held");
    std::vector<int> next(kThreads, 0);
    for (size_t n = 1; n < written.size(); ++n) {
        const LoggingEvent& event = written[n];
        const int t = std::stoi(event.message);
        ASSERT_TRUE(t >= 0 && t < kThreads) << event.message;
        EXPECT_EQ(event.message, std::to_string(t) + " " + std::to_string(next[t])) << "line " << n;
        EXPECT_EQ(event.priority, next[t] % 2 == 0 ? Priority::INFO : Priority::ERROR) << event.message;
        EXPECT_EQ(event.threadName, callers[t].threadId) << event.message;
        EXPECT_GE(timeOf(event), callers[t].before) << event.message;
        EXPECT_LE(timeOf(event), callers[t].after) << event.message;
        ++next[t];
    }
}

// What the queue holds is counted as LogWriter.h says: each line's text and the size of its event.
TEST_F(LogWriterTest, LinesBeyondTheBoundAreDroppedWholeUntilThereIsRoomAndThenCountedOnce) {
    constexpr size_t kBound = 64 * 1024;
    const auto cost = [](const std::string& text) { return text.size() + sizeof(LoggingEvent); };
    LogWriter& writer = startWriter(kBound);
    holdAWrite(writer);

    const std::string body(1000, 'x');
    size_t queued = cost("held");
    int fitting = -1;  // the lines that fit: every line after the first that did not is dropped
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(i) + " " + body;
        if (fitting < 0 && queued + cost(line) > kBound) fitting = i;
        if (fitting < 0) queued += cost(line);
        writer.queue(Priority::INFO, line);
    }
    ASSERT_GT(fitting, 0);
    // It would fit, but lines are dropped until the writer has made room.
    writer.queue(Priority::INFO, "short");
    EXPECT_EQ(gate.arrivals(), 1) << "nothing written while the write is held, no count either";

    gate.open();
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> messages = appender.messages();
        return !messages.empty() && messages.back().rfind("log: ", 0) == 0;
    }));
    writer.queue(Priority::INFO, "with room again");
    ASSERT_TRUE(eventually([&] { return appender.messages().back() == "with room again"; }));

    const std::vector<LoggingEvent> written = appender.written();
    ASSERT_EQ(written.size(), 1 + static_cast<size_t>(fitting) + 1 + 1);
    EXPECT_EQ(written[0].message, "held");
    for (int i = 0; i < fitting; ++i) EXPECT_EQ(written[1 + i].message, std::to_string(i) + " " + body);
    const LoggingEvent& count = written[1 + fitting];
    EXPECT_EQ(count.message, "log: " + std::to_string(kLines - fitting + 1) +
                                 " lines were dropped while the log did not keep up (at most 65536 bytes of lines wait "
                                 "to be written)");
    EXPECT_EQ(count.priority, Priority::WARN);
}

TEST_F(LogWriterTest, EndWritesWhatIsQueuedThenTakesNoMoreLines) {
    gate.open();
    LogWriter& writer = startWriter(1024 * 1024);
    for (int i = 0; i < 100; ++i) writer.queue(Priority::INFO, std::to_string(i));
    EXPECT_TRUE(writer.end(std::chrono::seconds(30)));
    writer.queue(Priority::INFO, "late");

    const std::vector<std::string> messages = appender.messages();
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(messages[i], std::to_string(i));
}

TEST_F(LogWriterTest, EndReturnsWithinItsBoundWhileAWriteIsHeldAndTheWriterThenWritesNothingMore) {
    LogWriter& writer = startWriter(1024 * 1024);
    holdAWrite(writer);
    writer.queue(Priority::INFO, "queued");

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.end(std::chrono::milliseconds(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
    EXPECT_EQ(gate.arrivals(), 1);

    gate.open();
    writer.waitUntilStopped();
    EXPECT_EQ(appender.messages(), std::vector<std::string>{"held"});
}

// The root category with a gated appender (owned by the root), at INFO, and the log's writer on. The gate
// lives apart and is never destroyed: a thread that opens it may still be in open() when log4cpp's
// destructors free the appender.
testsupport::Gate& gatedRootLog() {
    static auto* const gate = new testsupport::Gate();
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.addAppender(new GatedAppender(*gate));
    root.setPriority(Priority::INFO);
    takeRootLogPriority();
    startLogWriter();
    return *gate;
}

// The log of the process with its writer held in a write for good: the log's end gives up on it within its
// bound, so that endProcess ends the process, with status 0 and no leak reported.
[[noreturn]] void endProcessWhileAWriteIsHeld() {
    testsupport::Gate& gate = gatedRootLog();
    logInfo("held");
    eventually([&] { return gate.arrivals() == 1; });
    logInfo("queued");
    endProcess(0);
}

// The same ended by exit(): log4cpp's destructors free the appenders, the one the writer is in included,
// once its write returns; the writer then stops without touching them (a sanitizer report on standard
// error, or a hang, would show it did).
[[noreturn]] void exitAfterTheLogEndedWhileAWriteWasHeld() {
    testsupport::Gate& gate = gatedRootLog();
    logInfo("held");
    eventually([&] { return gate.arrivals() == 1; });
    for (int i = 0; i < 100; ++i) logInfo("queued %d", i);
    endLog();
    logInfo("after the end");
    std::thread([&gate] { gate.open(); }).detach();
    std::exit(0);
}

TEST(LogWriterDeathTest, TheProcessEndsWhileTheWriterIsHeldInAWrite) {
    EXPECT_EXIT(endProcessWhileAWriteIsHeld(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exitAfterTheLogEndedWhileAWriteWasHeld(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
