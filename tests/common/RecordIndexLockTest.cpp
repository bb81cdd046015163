// The record index's lock on the replaceable clock: a wait for it goes on as long as it takes, and says
// so after 10 s and again every minute, naming the lock file and the process that holds it.
#include "common/RecordIndexLock.h"

#include "platform/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

int count(const std::string& text, const std::string& needle) {
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

// How many descriptors of this process have the file open: the waiter's appears once it has begun to wait.
int descriptorsOn(const std::string& path) {
    int open = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    while (const dirent* entry = ::readdir(folder)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) ++open;
    }
    ::closedir(folder);
    return open;
}

// A waiter on its own thread; it lets the lock go as soon as it has it. Its end is waited for when it is
// destroyed, so the tests go on to the lock's release whatever they find (EXPECT, not ASSERT).
class Waiter {
public:
    explicit Waiter(const std::string& path) : thread_([this, path] {
        RecordIndexLock lock(path);
        acquired_ = true;
    }) {}
    ~Waiter() { thread_.join(); }
    bool acquired() const { return acquired_; }

private:
    std::atomic<bool> acquired_{false};
    std::thread thread_;
};

class RecordIndexLockTest : public testing::Test {
protected:
    // Moves the clock to just before a report is due, lets the waiter retry a few times (a loaded machine
    // may retry less: the check is then weaker, never wrong), and checks that the count of reports has not
    // changed; then moves it onto the time and waits for one more report.
    void expectReportAt(int64_t stepMs, const std::string& line, int reportsBefore) {
        clock_.advanceMs(stepMs - 1);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(count(log_.text(), "record index: waiting"), reportsBefore) << log_.text();
        clock_.advanceMs(1);
        EXPECT_TRUE(testsupport::eventually([&] { return log_.contains(line); })) << log_.text();
        EXPECT_EQ(count(log_.text(), "record index: waiting"), reportsBefore + 1) << log_.text();
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_{clock_};
    testsupport::TempFolder folder_;
    testsupport::LogCapture log_;
};

TEST_F(RecordIndexLockTest, ALongWaitIsReportedAfterTenSecondsAndEveryMinuteWithTheHolder) {
    const std::string path = folder_.file("recordIndex.lock");
    std::optional<Waiter> waiter;  // declared first, so that the lock below is released before its end
    std::optional<RecordIndexLock> held(std::in_place, path);  // this process, through a descriptor of its own
    waiter.emplace(path);
    EXPECT_TRUE(testsupport::eventually([&] { return descriptorsOn(path) == 2; }));
    const std::string holder = ", held by process " + std::to_string(::getpid()) + " (";
    expectReportAt(10000, "ERROR record index: waiting 10 s for the lock file " + path + holder, 0);
    expectReportAt(60000, "ERROR record index: waiting 70 s for the lock file " + path + holder, 1);
    expectReportAt(60000, "ERROR record index: waiting 130 s for the lock file " + path + holder, 2);
    EXPECT_FALSE(waiter->acquired()) << "the wait never gives up";
    held.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return waiter->acquired(); }));
}

TEST_F(RecordIndexLockTest, ALockFileThatCannotBeOpenedIsWaitedForAndSaidSo) {
    const std::string path = folder_.file("missing/recordIndex.lock");
    Waiter waiter(path);
    EXPECT_TRUE(testsupport::eventually([&] { return log_.contains("cannot open the lock file " + path); }));
    clock_.advanceMs(10000);
    EXPECT_TRUE(testsupport::eventually([&] {
        return log_.contains("ERROR record index: waiting 10 s for the lock file " + path + ", which cannot be opened");
    })) << log_.text();
    ::mkdir(folder_.file("missing").c_str(), 0755);
    EXPECT_TRUE(testsupport::eventually([&] { return waiter.acquired(); }));
}

}  // namespace
