// The record index's lock: the threads of one process are served in the order they came, one at a
// time, also against a holder outside the process; a wait goes on as long as it takes and says so after
// 10 s (on the replaceable clock) and again every minute, naming the lock file and who holds it.
#include "common/RecordIndexLock.h"

#include "common/DiskWriterPool.h"
#include "common/ThreadName.h"
#include "platform/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

int count(const std::string& text, const std::string& needle) {
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
    return found;
}

// How many descriptors of this process have the file open: a thread whose turn it is opens one to poll
// the lock file.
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

// The lock file held as the recording manager holds it: a flock on a descriptor of its own, outside the
// server's queue (/proc/locks lists it with this process's pid).
class OtherProgramHolds {
public:
    explicit OtherProgramHolds(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~OtherProgramHolds() { ::close(fd_); }
    OtherProgramHolds(const OtherProgramHolds&) = delete;
    OtherProgramHolds& operator=(const OtherProgramHolds&) = delete;

private:
    int fd_;
};

// A waiter on its own thread; it lets the lock go as soon as it has it. Its end is waited for when it is
// destroyed, so the tests go on to the lock's release whatever they find (EXPECT, not ASSERT).
class Waiter {
public:
    explicit Waiter(const std::string& path) : thread_([this, path] {
        RecordIndexLock lock(path, "a test's wait");
        acquired_ = true;
    }) {}
    ~Waiter() { thread_.join(); }
    bool acquired() const { return acquired_; }

private:
    std::atomic<bool> acquired_{false};
    std::thread thread_;
};

// A clock whose next reading throws once armed: the waiter that looks at it next, for its report,
// throws out of its wait as it would for a report it cannot make.
class ClockThatThrowsOnce : public platform::ManualClock {
public:
    int64_t monotonicMs() const override {
        if (armed_.exchange(false)) throw std::runtime_error("the clock cannot be read");
        return ManualClock::monotonicMs();
    }
    void arm() { armed_ = true; }
    bool armed() const { return armed_; }

private:
    mutable std::atomic<bool> armed_{false};
};

// A taker of the lock on a thread of its own that may never be served: its state outlives the test, so
// that a queue that is not served again fails the test instead of holding it.
class DetachableTaker {
public:
    explicit DetachableTaker(const std::string& path) : acquired_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([path, acquired = acquired_] {
            RecordIndexLock lock(path, "a test's hold");
            *acquired = true;
        });
    }
    ~DetachableTaker() {
        if (acquired_->load()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    DetachableTaker(const DetachableTaker&) = delete;
    DetachableTaker& operator=(const DetachableTaker&) = delete;

    bool acquired() const { return acquired_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> acquired_;
    std::thread thread_;
};

class RecordIndexLockTest : public testing::Test {
protected:
    // Moves the clock to just before a report is due, lets the waiters retry a few times (a loaded machine
    // may retry less: the check is then weaker, never wrong), and checks that the count of reports has not
    // changed; then moves it onto the time and waits for the one report of the waiters.
    void expectReportAt(int64_t stepMs, const std::string& line, int reportsBefore) {
        const std::string anyReport = "record index: waiting ";
        clock_.advanceMs(stepMs - 1);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(count(log_.text(), anyReport), reportsBefore) << log_.text();
        clock_.advanceMs(1);
        EXPECT_TRUE(eventually([&] { return count(log_.text(), line) == 1; })) << log_.text();
        // The other waiters have looked at the clock too.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(count(log_.text(), anyReport), reportsBefore + 1) << log_.text();
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_{clock_};
    testsupport::TempFolder folder_;
    testsupport::LogCapture log_;
};

TEST_F(RecordIndexLockTest, ALongWaitIsReportedAfterTenSecondsInAllAndEveryMinuteNamingTheHolder) {
    struct Case {
        const char* what;
        bool otherProgram;  // else a thread of this process holds it
        int waiters;        // the first polls the lock file, the others wait in the queue behind it
        std::string holder;
    };
    const std::string process = "held by process " + std::to_string(::getpid()) + " (";
    // A thread of this process is named with its step, as a queued operation is.
    const std::string thread = "held by a thread of this process (" + thisThreadName() + ": listing the records)";
    const Case cases[] = {
        {"a thread of this process holds it: the waiter waits in the queue", false, 1, thread},
        {"another program holds it: the waiter polls the lock file", true, 1, process},
        {"in the queue behind a thread that polls the lock file: one line for both", true, 2, process},
    };
    int reports = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string path = folder_.file(std::string("lock") + std::to_string(reports));
        std::vector<std::unique_ptr<Waiter>> waiters;  // declared first, so that the lock goes before their end
        std::optional<OtherProgramHolds> otherProgram;
        std::optional<RecordIndexLock> thisProcess;
        if (test.otherProgram) {
            otherProgram.emplace(path);
        } else {
            thisProcess.emplace(path, "listing the records");
        }
        const size_t holders = test.otherProgram ? 0 : 1;
        for (int i = 0; i < test.waiters; ++i) {
            waiters.push_back(std::make_unique<Waiter>(path));
            EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == holders + i + 1; }));
        }
        // Only the thread whose turn it is opens the lock file to poll it; the holder has its own.
        const int descriptors = test.otherProgram ? 2 : 1;
        EXPECT_TRUE(eventually([&] { return descriptorsOn(path) == descriptors; }));
        auto line = [&](const char* seconds) {
            return std::string("ERROR record index: waiting ") + seconds + " s for the lock file " + path + ", " +
                   test.holder;
        };
        // Waiters behind one holder share its line, which counts them with the holder.
        expectReportAt(10000, line("10"), reports);
        EXPECT_TRUE(log_.contains(path + ", " + test.holder) &&
                    log_.contains("; " + std::to_string(holders + test.waiters) + " threads and queued operations of "
                                  "this process wait for it"))
            << log_.text();
        expectReportAt(60000, line("70"), reports + 1);
        expectReportAt(60000, line("130"), reports + 2);
        reports += 3;
        EXPECT_EQ(descriptorsOn(path), descriptors);
        for (const auto& waiter : waiters) EXPECT_FALSE(waiter->acquired()) << "the wait never gives up";
        otherProgram.reset();
        thisProcess.reset();
        for (const auto& waiter : waiters) EXPECT_TRUE(eventually([&] { return waiter->acquired(); }));
        waiters.clear();
        EXPECT_EQ(RecordIndexLock::threadsQueued(path), 0u);
    }
}

TEST_F(RecordIndexLockTest, ALockFileThatCannotBeOpenedIsWaitedForAndSaidSo) {
    const std::string path = folder_.file("missing/recordIndex.lock");
    Waiter waiter(path);
    EXPECT_TRUE(eventually([&] { return log_.contains("cannot open the lock file " + path); }));
    clock_.advanceMs(10000);
    EXPECT_TRUE(eventually([&] {
        return log_.contains("ERROR record index: waiting 10 s for the lock file " + path + ", which cannot be opened");
    })) << log_.text();
    ::mkdir(folder_.file("missing").c_str(), 0755);
    EXPECT_TRUE(eventually([&] { return waiter.acquired(); }));
}

// A waiter that throws in the queue (here: its clock, read for its report) gives its place up; before, the
// turn stopped at its ticket and nobody was served again.
TEST(RecordIndexLockQueue, AWaiterThatThrowsInTheQueueGivesUpItsPlaceAndTheQueueIsServedOn) {
    ClockThatThrowsOnce clock;
    platform::ScopedClockOverride override(clock);
    testsupport::TempFolder folder;
    const std::string path = folder.file("recordIndex_lock");
    std::optional<RecordIndexLock> held(std::in_place, path, "a test's hold");
    std::atomic<bool> threw{false};
    std::thread waiter([&] {
        try {
            RecordIndexLock lock(path, "a test's hold");
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 2; }));
    clock.arm();  // only the waiter reads the clock now, every kRetryMs
    if (!eventually([&] { return threw.load(); })) {
        ADD_FAILURE() << "the waiter did not throw out of its wait";
        held.reset();
    }
    waiter.join();
    EXPECT_EQ(RecordIndexLock::threadsQueued(path), held ? 1u : 0u);
    // Behind the given-up place: a thread and a queued operation, served once the holder lets go.
    DetachableTaker thread(path);
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 2; }));
    auto ran = std::make_shared<std::atomic<bool>>(false);
    RecordIndexLock::whenHeld(path, "a test's edit", [ran] { *ran = true; });
    held.reset();
    EXPECT_TRUE(eventually([&] { return thread.acquired(); })) << "the queue is not served past the thrower";
    EXPECT_TRUE(eventually([&] { return ran->load(); }));
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 0; }));
}

TEST_F(RecordIndexLockTest, AQueuedOperationsLongWaitIsReportedNamingTheHolder) {
    const std::string path = folder_.file("recordIndex_lock");
    std::atomic<bool> ran{false};
    {
        OtherProgramHolds otherProgram(path);
        RecordIndexLock::whenHeld(path, "a test's edit", [&] { ran = true; });
        clock_.advanceMs(RecordIndexLock::kFirstReportMs);
        const std::string line = "ERROR record index: waiting 10 s for the lock file " + path + ", held by process " +
                                 std::to_string(::getpid()) + " (";
        EXPECT_TRUE(eventually([&] { return log_.contains(line); })) << log_.text();
        EXPECT_FALSE(ran.load()) << "the wait never gives up";
    }
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 0; }));
}

// A queued operation that holds the lock is named by its step: what holds the index can be found.
TEST_F(RecordIndexLockTest, AWaitBehindAQueuedOperationNamesItsStep) {
    const std::string path = folder_.file("recordIndex_lock");
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> running{false};
    RecordIndexLock::whenHeld(path, "opening the record of live/a", [&] {
        running = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    {
        Waiter waiter(path);
        EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 2; }));
        clock_.advanceMs(RecordIndexLock::kFirstReportMs);
        EXPECT_TRUE(eventually([&] {
            return log_.contains("ERROR record index: waiting 10 s for the lock file " + path +
                                 ", held by a thread of this process (disk-calls: opening the record of live/a); 2 "
                                 "threads and queued operations of this process wait for it");
        })) << log_.text();
        closed.unlock();
    }
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 0; }));
}

// An operation whose turn it is but whose tries wait for a disk thread (its file system's threads are
// all held) holds no lock: the waits behind it say so, naming its step, rather than blaming whoever
// happened to hold the lock file when the report was made.
TEST_F(RecordIndexLockTest, AWaitBehindAnOperationWhoseTriesWaitForADiskThreadSaysSo) {
    const std::string path = folder_.file("recordIndex_lock");
    DiskWriterPool::stallWritersNamed(folder_.path());
    std::atomic<bool> ran{false};
    RecordIndexLock::whenHeld(path, "opening the record of live/a", [&] { ran = true; });
    {
        Waiter waiter(path);
        EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 2; }));
        const std::string holder =
            "not held: the operation whose turn it is (opening the record of live/a) waits for a disk thread of the "
            "lock file's file system";
        EXPECT_TRUE(eventually([&] { return RecordIndexLock::holder(path) == holder; })) << RecordIndexLock::holder(path);
        clock_.advanceMs(RecordIndexLock::kFirstReportMs);
        EXPECT_TRUE(eventually([&] {
            return log_.contains("ERROR record index: waiting 10 s for the lock file " + path + ", " + holder +
                                 "; 2 threads and queued operations of this process wait for it");
        })) << log_.text();
        DiskWriterPool::releaseStalledWriters();
    }
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 0; }));
}

// The order that a lock file polled by every thread did not keep: a thread that let go and asked again
// at once took it again before the sleeping waiters looked.
TEST(RecordIndexLockQueue, ThreadsAreServedInTheOrderTheyCameAndOneThatAsksAgainQueuesBehindThem) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("recordIndex_lock");
    constexpr int kWaiters = 8;
    std::mutex orderMutex;
    std::vector<int> order;  // orderMutex
    auto served = [&](int who) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(who);
    };
    std::vector<std::thread> waiters;
    std::optional<RecordIndexLock> held(std::in_place, path, "a test's hold");
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            RecordIndexLock lock(path, "a test's hold");
            served(i);
        });
        if (!eventually([&] { return RecordIndexLock::threadsQueued(path) == static_cast<size_t>(i) + 2; })) {
            ADD_FAILURE() << "waiter " << i << " did not queue";
            break;
        }
    }
    held.reset();
    {
        RecordIndexLock again(path, "a test's hold");
        served(kWaiters);
    }
    for (std::thread& waiter : waiters) waiter.join();
    const std::vector<int> arrival = {0, 1, 2, 3, 4, 5, 6, 7, kWaiters};
    EXPECT_EQ(order, arrival);
    EXPECT_EQ(RecordIndexLock::threadsQueued(path), 0u);
}

TEST(RecordIndexLockQueue, ManyThreadsTakeItOneAtATimeWhileAnotherProgramComesAndGoes) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("recordIndex_lock");
    constexpr int kThreads = 12;
    constexpr int kRounds = 25;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    // Now and then the lock file is held outside the queue, as the recording manager holds it.
    std::thread otherProgram([&] {
        while (!done) {
            {
                OtherProgramHolds holds(path);
                if (inside != 0) ++overlaps;
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                RecordIndexLock lock(path, "a test's hold");
                if (++inside != 1) ++overlaps;
                std::this_thread::yield();
                --inside;
                ++taken;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    done = true;
    otherProgram.join();
    EXPECT_EQ(taken, kThreads * kRounds);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(RecordIndexLock::threadsQueued(path), 0u);
}

// Operations queued without a thread and threads that wait take their turns in the order they came;
// an operation that throws is logged and the queue goes on; while they wait, the disk threads are free.
TEST(RecordIndexLockQueue, QueuedOperationsAndThreadsAreServedInOrderWithoutHoldingADiskThread) {
    testsupport::TempFolder folder;
    testsupport::LogCapture log;
    const std::string path = folder.file("recordIndex_lock");
    constexpr int kOperations = 10;
    constexpr int kThreadAt = 5;  // a thread queues between the operations
    constexpr int kThrows = 3;
    std::mutex orderMutex;
    std::vector<int> order;  // orderMutex
    auto served = [&](int who) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(who);
    };
    std::optional<OtherProgramHolds> otherProgram(std::in_place, path);
    std::thread thread;
    for (int i = 0; i < kOperations; ++i) {
        if (i == kThreadAt) {
            thread = std::thread([&] {
                RecordIndexLock lock(path, "a test's hold");
                served(-1);
            });
            EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == kThreadAt + 1u; }));
        }
        RecordIndexLock::whenHeld(path, "a test's edit", [&served, i] {
            served(i);
            if (i == kThrows) throw std::runtime_error("the edit breaks");
        });
    }
    EXPECT_EQ(RecordIndexLock::threadsQueued(path), kOperations + 1u);
    std::atomic<bool> unrelated{false};
    EXPECT_TRUE(DiskWriterPool::calls().runCall("unrelated", [&] { unrelated = true; }));
    EXPECT_TRUE(eventually([&] { return unrelated.load(); })) << "a waiting operation holds the disk threads";
    otherProgram.reset();
    EXPECT_TRUE(eventually([&] { return RecordIndexLock::threadsQueued(path) == 0; }));
    thread.join();
    const std::vector<int> arrival = {0, 1, 2, 3, 4, -1, 5, 6, 7, 8, 9};
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, arrival);
    EXPECT_TRUE(log.contains("ERROR record index: an operation on " + path + " failed: the edit breaks")) << log.text();
}

// A caller paused after queuing its operation behind another, before it starts the queue's reporter:
// meanwhile the one ahead lets go, the operation runs and ends, and the queue loses its last ticket. The
// reporter was counted as a user of the queue only after that pause, on a queue already freed.
TEST(RecordIndexLockQueue, ACallerPausedBeforeItsReporterStartsStillFindsTheQueue) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("recordIndex_lock");
    std::optional<RecordIndexLock> ahead(std::in_place, path, "a test's hold");
    auto ran = std::make_shared<std::atomic<bool>>(false);
    RecordIndexLock::setQueuedHook([&] {
        ahead.reset();
        EXPECT_TRUE(eventually([&] { return ran->load(); }));
        // The operation's step ends with the turn passed and the queue left.
        EXPECT_TRUE(DiskWriterPool::calls().waitUntilWritten(std::chrono::seconds(30)).empty());
    });
    RecordIndexLock::whenHeld(path, "a test's edit", [ran] { *ran = true; });
    RecordIndexLock::setQueuedHook(nullptr);
    EXPECT_TRUE(ran->load());
    EXPECT_EQ(RecordIndexLock::threadsQueued(path), 0u);
    // The queue is served on after the reporter is done with it.
    RecordIndexLock again(path, "a test's hold");
}

}  // namespace
