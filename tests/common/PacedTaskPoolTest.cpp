#include "common/PacedTaskPool.h"

#include "common/DiskWriterPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/StalledDiskWriters.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using testsupport::eventually;

namespace {

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

TEST(PacedTaskPoolTest, ManyTasksRunTheirStepsOnTheFewThreadsOfThePool) {
    PacedTaskPool pool(2, "test-pool");
    constexpr int kTasks = 200;
    constexpr int kSteps = 5;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> finished{0};
    std::vector<PacedTaskPool::TaskRef> tasks;
    for (int i = 0; i < kTasks; ++i) {
        auto steps = std::make_shared<int>(0);
        tasks.push_back(pool.schedule([&, steps]() -> int64_t {
            {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            if (++*steps < kSteps) return 1;
            ++finished;
            return -1;  // done: never runs again
        }));
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
    EXPECT_LE(threads.size(), 2u);
    EXPECT_TRUE(eventually([&] { return pool.waitingTasks() == 0; }));
}

TEST(PacedTaskPoolTest, AStepRunsAgainNoSoonerThanItAsked) {
    PacedTaskPool pool(1, "test-pool");
    std::vector<std::chrono::steady_clock::time_point> runs;
    std::mutex mutex;
    auto task = pool.schedule([&]() -> int64_t {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(std::chrono::steady_clock::now());
        return runs.size() < 3 ? 50 : -1;
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // The pool's clock counts whole milliseconds: a step asked for 50 ms later runs at most a part of a
    // millisecond sooner than 50 ms by this finer clock.
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], std::chrono::milliseconds(49));
}

// One thread sleeps until the first task is due and the others until they are woken: a task that
// comes due sooner than the time that thread sleeps for, or while a long step holds it, must still wake
// a thread at its own time.
TEST(PacedTaskPoolTest, ATaskDueSoonerThanTheOneAwaitedOrBehindALongStepRunsAtItsTime) {
    PacedTaskPool pool(2, "test-pool");
    std::atomic<bool> lateRan{false};
    std::atomic<bool> soonRan{false};
    auto late = pool.schedule([&]() -> int64_t { lateRan = true; return -1; }, 60'000);
    ASSERT_TRUE(eventually([&] { return pool.waitingTasks() == 1; }));
    auto soon = pool.schedule([&]() -> int64_t { soonRan = true; return -1; }, 20);
    ASSERT_TRUE(eventually([&] { return soonRan.load(); }, std::chrono::seconds(10)));

    testsupport::Gate gate;
    auto held = pool.schedule([&]() -> int64_t { gate.pass(); return -1; });
    ASSERT_TRUE(eventually([&] { return gate.arrivals() == 1; }));
    std::atomic<int> behind{0};
    std::vector<PacedTaskPool::TaskRef> tasks;
    for (int delay : {0, 30, 60}) tasks.push_back(pool.schedule([&]() -> int64_t { ++behind; return -1; }, delay));
    EXPECT_TRUE(eventually([&] { return behind.load() == 3; }, std::chrono::seconds(10)));
    gate.open();
    EXPECT_FALSE(lateRan.load());
    pool.cancel(late);
}

// Cancel is the owner's join: once it returns the step does not run, and a step in progress on a pool
// thread has finished.
TEST(PacedTaskPoolTest, CancelWaitsForTheStepInProgressAndNothingRunsAfterIt) {
    PacedTaskPool pool(2, "test-pool");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stepDone{false};
    std::atomic<int> runs{0};
    bool first = true;
    auto task = pool.schedule([&]() -> int64_t {
        ++runs;
        if (first) {
            first = false;
            entered.set_value();
            released.wait();
            stepDone = true;
        }
        return 0;  // at once again, as long as it is not cancelled
    });
    entered.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] { pool.cancel(task); });
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    cancelled.get();
    EXPECT_TRUE(stepDone.load());
    const int runsAtCancel = runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), runsAtCancel);
}

TEST(PacedTaskPoolTest, ACancelFromTheTasksOwnStepEndsItWithoutWaiting) {
    PacedTaskPool pool(1, "test-pool");
    std::atomic<int> runs{0};
    PacedTaskPool::TaskRef task;
    std::promise<void> scheduled;
    std::shared_future<void> ready = scheduled.get_future().share();
    task = pool.schedule([&]() -> int64_t {
        ready.wait();
        ++runs;
        pool.cancel(task);
        return 0;
    });
    scheduled.set_value();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1 && pool.waitingTasks() == 0; }));
    pool.cancel(task);  // the owner's cancel after it: returns at once
    EXPECT_EQ(runs.load(), 1);
}

TEST(PacedTaskPoolTest, AThrowingStepEndsItsTaskAndThePoolGoesOn) {
    PacedTaskPool pool(1, "test-pool");
    std::atomic<int> throwingRuns{0};
    std::atomic<bool> otherRan{false};
    auto throwing = pool.schedule([&]() -> int64_t {
        ++throwingRuns;
        throw std::runtime_error("damaged file");
    });
    auto other = pool.schedule([&]() -> int64_t {
        otherRan = true;
        return -1;
    }, 20);
    ASSERT_TRUE(eventually([&] { return otherRan.load(); }));
    EXPECT_EQ(throwingRuns.load(), 1);
}

// A task cancelled or stopped while it waits for its time leaves the pool's queue at once: the pool
// holds nothing of it, however far off its step was.
TEST(PacedTaskPoolTest, AWaitingTaskThatIsCancelledOrStoppedLeavesThePoolAtOnce) {
    PacedTaskPool pool(1, "test-pool");
    auto captured = std::make_shared<int>(0);
    auto cancelled = pool.schedule([captured]() -> int64_t { return -1; }, 60000);
    auto stopped = pool.schedule([captured]() -> int64_t { return -1; }, 60000);
    ASSERT_EQ(pool.waitingTasks(), 2u);
    pool.cancel(cancelled);
    pool.stop(stopped);
    EXPECT_EQ(pool.waitingTasks(), 0u);
    EXPECT_EQ(cancelled.use_count(), 1) << "only the owner holds the task";
    EXPECT_EQ(stopped.use_count(), 1);
    EXPECT_EQ(captured.use_count(), 1) << "what the steps captured is gone";
}

namespace {

// A step that blocks its pool thread until released, as a read from a slow disk does; it asks to run
// again at once each time.
struct BlockedStep {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    std::atomic<int> runs{0};

    PacedTaskPool::Step step() {
        return [this]() -> int64_t {
            if (++runs == 1) {
                entered.set_value();
                released.wait();
                ended = true;
            }
            return 0;
        };
    }
};

}  // namespace

// An event loop stops a task without waiting for the step in progress; that step's answer ("again
// at once") is dropped, so it never runs again.
TEST(PacedTaskPoolTest, StopReturnsAtOnceAndTheAnswerOfTheStepInProgressIsDropped) {
    PacedTaskPool pool(2, "test-pool");
    BlockedStep blocked;
    auto task = pool.schedule(blocked.step());
    blocked.entered.get_future().wait();
    pool.stop(task);  // returns although the step is blocked
    EXPECT_FALSE(blocked.ended.load());
    blocked.release.set_value();
    ASSERT_TRUE(eventually([&] { return blocked.ended.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(blocked.runs.load(), 1);
    pool.stop(task);  // a second stop, and a cancel, of an ended task are harmless
    pool.cancel(task);
}

// The task that takes over from a stopped one starts only once the stopped one's step has ended, also
// across a replacement that was itself stopped before it ran; a waiting cancel waits for that step too.
TEST(PacedTaskPoolTest, ATaskScheduledAfterAStoppedOneStartsOnceItsStepHasEnded) {
    PacedTaskPool pool(3, "test-pool");
    BlockedStep blocked;
    auto first = pool.schedule(blocked.step());
    blocked.entered.get_future().wait();
    pool.stop(first);
    std::atomic<int> skippedRuns{0};
    auto skipped = pool.scheduleAfter(first, [&]() -> int64_t {
        ++skippedRuns;
        return -1;
    });
    pool.stop(skipped);
    std::atomic<bool> sawEnd{false};
    std::atomic<int> laterRuns{0};
    auto later = pool.scheduleAfter(skipped, [&]() -> int64_t {
        sawEnd = blocked.ended.load();
        ++laterRuns;
        return -1;
    });
    auto cancelled = std::async(std::launch::async, [&] {
        auto waiting = pool.scheduleAfter(later, [] { return int64_t{-1}; });
        pool.cancel(waiting);
        return blocked.ended.load();
    });
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(laterRuns.load(), 0);
    blocked.release.set_value();
    ASSERT_TRUE(eventually([&] { return laterRuns.load() == 1; }));
    EXPECT_TRUE(sawEnd.load());
    EXPECT_TRUE(cancelled.get()) << "the cancel returned only after the blocked step";
    EXPECT_EQ(skippedRuns.load(), 0);
    // After a task that has ended, or none, the new one starts at once.
    std::atomic<int> afterEnded{0};
    auto next = pool.scheduleAfter(later, [&]() -> int64_t {
        ++afterEnded;
        return -1;
    });
    auto alone = pool.scheduleAfter(nullptr, [&]() -> int64_t {
        ++afterEnded;
        return -1;
    });
    EXPECT_TRUE(eventually([&] { return afterEnded.load() == 2; }));
}

// A task that will never run again leaves the pool at once, not when it would have been due: closing
// streams cancel tasks due seconds later, and nothing of them may stay behind meanwhile.
// A thread counts as busy until it has let go of what the task held: whoever waits for the pool to be
// done with a task's work (a test's tear-down) finds it busy while a captured object is still being
// destroyed on it.
TEST(PacedTaskPoolTest, AThreadIsBusyUntilItHasLetGoOfWhatItsTaskHeld) {
    PacedTaskPool pool(1, "test-pool");
    std::promise<void> destroying;
    std::promise<void> release;
    class SlowToDestroy {
    public:
        SlowToDestroy(std::promise<void>& destroying, std::shared_future<void> release)
            : m_destroying(destroying), m_release(std::move(release)) {}
        ~SlowToDestroy() {
            m_destroying.set_value();
            m_release.wait();
        }

    private:
        std::promise<void>& m_destroying;
        std::shared_future<void> m_release;
    };
    auto held = std::make_shared<SlowToDestroy>(destroying, release.get_future().share());
    // The step waits until the test has let go of its own reference, so that the step's is the last
    // whichever thread gets there first.
    std::promise<void> letGo;
    (void)pool.schedule([held, letGoOf = letGo.get_future().share()] {
        letGoOf.wait();
        return int64_t{-1};
    });
    held.reset();
    letGo.set_value();
    destroying.get_future().wait();
    EXPECT_EQ(pool.busyThreads(), 1);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return pool.busyThreads() == 0; }));
}

// A task scheduled on the disk runs every step on the disk threads, at the pace it asks for; a step held
// there by a disk that does not answer holds none of the pool's threads, and the owner's cancel waits for it
// as for any step in progress, after which nothing runs.
TEST(PacedTaskPoolTest, ADiskTasksStepsRunOnTheDiskThreadsAndAHeldOneHoldsNoThreadOfThePool) {
    PacedTaskPool pool(1, "test-pool");
    testsupport::Gate disk;
    std::mutex mutex;
    std::vector<std::string> runners;
    std::atomic<int> runs{0};
    auto onDisk = pool.scheduleOnDisk("/data/held", [&]() -> int64_t {
        {
            std::lock_guard<std::mutex> lock(mutex);
            runners.push_back(threadName());
        }
        if (++runs == 3) disk.pass();
        return 5;
    });
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    std::atomic<bool> other{false};
    auto beside = pool.schedule([&]() -> int64_t {
        other = true;
        return -1;
    });
    EXPECT_TRUE(eventually([&] { return other.load(); })) << "the held disk step held the pool's thread";
    auto cancelled = std::async(std::launch::async, [&] { pool.cancel(onDisk); });
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    disk.open();
    cancelled.get();
    const int runsAtCancel = runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), runsAtCancel);
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& runner : runners) EXPECT_EQ(runner, "disk-calls");
}

// A disk task's check answers on the pool's own thread for the steps that have nothing to do on the disk, at
// the pace it gives, so that such a step costs no disk thread; a step it does not answer for still runs on
// the disk threads, the checks go on after it, and the check's -1 ends the task.
TEST(PacedTaskPoolTest, ADiskTasksCheckAnswersOnThePoolForStepsWithNothingToDoOnTheDisk) {
    PacedTaskPool pool(1, "test-pool");
    std::mutex mutex;
    std::vector<std::string> checkers;
    std::vector<std::string> runners;
    std::atomic<int> checks{0};
    std::atomic<bool> diskWork{false};
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    auto task = pool.scheduleOnDisk(
        "/data/quiet",
        [&]() -> int64_t {
            std::lock_guard<std::mutex> lock(mutex);
            runners.push_back(threadName());
            diskWork = false;
            return 1;
        },
        0,
        [&]() -> std::optional<int64_t> {
            {
                std::lock_guard<std::mutex> lock(mutex);
                checkers.push_back(threadName());
            }
            ++checks;
            if (done) {
                ended = true;
                return int64_t{-1};
            }
            if (diskWork) return std::nullopt;
            return int64_t{1};
        });
    auto stepsRun = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return runners.size();
    };
    ASSERT_TRUE(eventually([&] { return checks.load() >= 5; }));
    EXPECT_EQ(stepsRun(), 0u) << "a step with nothing to do on the disk was handed to the disk threads";
    diskWork = true;
    ASSERT_TRUE(eventually([&] { return stepsRun() == 1; }));
    const int checksAfterStep = checks.load();
    ASSERT_TRUE(eventually([&] { return checks.load() >= checksAfterStep + 3; })) << "the checks stopped";
    EXPECT_EQ(stepsRun(), 1u);
    done = true;
    // The task leaves the pool's line as its last check starts, which counts itself before it ends.
    ASSERT_TRUE(eventually([&] { return pool.waitingTasks() == 0 && ended; })) << "the check's -1 did not end the task";
    const int checksAtEnd = checks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(checks.load(), checksAtEnd);
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& checker : checkers) EXPECT_EQ(checker, "test-pool");
    for (const std::string& runner : runners) EXPECT_EQ(runner, "disk-calls");
}

namespace {

// A task whose step blocks, stopped by its owner once the step is in progress, as a player's read that the
// disk holds is when the player seeks.
PacedTaskPool::TaskRef stoppedWhileBlocked(PacedTaskPool& pool, BlockedStep& blocked) {
    PacedTaskPool::TaskRef task = pool.schedule(blocked.step());
    blocked.entered.get_future().wait();
    pool.stop(task);
    return task;
}

}  // namespace

// An owner that starts anew behind a step that does not return (a player seeking again and again while
// its disk holds a read): each task it stops before its first step lets go of what its step holds at
// once, and the next task takes its place instead of queueing behind it, so that nothing of the stopped
// ones stays in the pool; once the blocked step ends, only the latest runs.
TEST(PacedTaskPoolTest, TasksStoppedBeforeTheirFirstStepLetGoAtOnceAndTheNextTakesTheirPlace) {
    PacedTaskPool pool(2, "test-pool");
    BlockedStep blocked;
    PacedTaskPool::TaskRef latest = stoppedWhileBlocked(pool, blocked);
    std::atomic<int> stoppedRuns{0};
    for (int start = 0; start < 5; ++start) {
        auto captured = std::make_shared<int>(start);
        PacedTaskPool::TaskRef next = pool.scheduleAfter(latest, [captured, &stoppedRuns]() -> int64_t {
            ++stoppedRuns;
            return -1;
        });
        pool.stop(next);
        EXPECT_EQ(captured.use_count(), 1) << "start " << start << ": its step was kept while it waited";
        latest = std::move(next);
    }
    const std::weak_ptr<PacedTaskPool::Task> replaced = latest;
    std::atomic<int> lastRuns{0};
    PacedTaskPool::TaskRef last = pool.scheduleAfter(latest, [&]() -> int64_t {
        ++lastRuns;
        return -1;
    });
    latest.reset();
    EXPECT_TRUE(replaced.expired()) << "the task the last one replaced is still held";
    EXPECT_EQ(lastRuns.load(), 0) << "it waits for the blocked step";
    blocked.release.set_value();
    ASSERT_TRUE(eventually([&] { return lastRuns.load() == 1; }));
    EXPECT_TRUE(blocked.ended.load());
    EXPECT_EQ(stoppedRuns.load(), 0);
}

// A disk task stopped while its step waits for a disk thread never runs that step. A step with a GiveUp
// still in the line of a file system that does not answer is withdrawn from there by the stop: what it holds
// goes at once and its client hears of no give-up, so that a player asking again and again leaves no step
// behind. Any other step that a disk thread takes up only after the stop returns without running.
TEST(PacedTaskPoolTest, AStoppedDiskTasksStepThatWaitsForItsDiskNeverRuns) {
    testsupport::StalledDiskWriters stalled("/data/unanswered/");
    PacedTaskPool pool(1, "test-pool");
    DiskWriterPool& disk = DiskWriterPool::calls();
    // The held folder's share of the disk threads (4), taken by calls its disk does not answer.
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(disk.runCall("/data/unanswered/held" + std::to_string(n), [] {}));
    const auto onDisk = [&disk](const std::string& name) {
        for (const DiskWriterPool::Unwritten& call : disk.waitUntilWritten(std::chrono::milliseconds(0))) {
            if (call.name == name) return true;
        }
        return false;
    };
    std::atomic<int> runs{0};
    std::atomic<int> gaveUp{0};
    auto captured = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheStep = captured;
    PacedTaskPool::GiveUp giveUp;
    giveUp.gaveUp = [&gaveUp] { ++gaveUp; };
    PacedTaskPool::TaskRef played = pool.scheduleAfterOnDisk(
        nullptr, "/data/unanswered/played.flv",
        [&runs, captured]() -> int64_t {
            ++runs;
            return -1;
        },
        0, std::move(giveUp));
    captured.reset();
    ASSERT_TRUE(eventually([&] { return onDisk("/data/unanswered/played.flv"); }));
    pool.stop(played);
    EXPECT_TRUE(heldByTheStep.expired()) << "the stopped step was kept in its disk's line";
    EXPECT_FALSE(onDisk("/data/unanswered/played.flv"));

    PacedTaskPool::TaskRef monitor = pool.scheduleOnDisk("/data/unanswered/monitor", [&runs]() -> int64_t {
        ++runs;
        return -1;
    });
    ASSERT_TRUE(eventually([&] { return onDisk("/data/unanswered/monitor"); }));
    pool.stop(monitor);
    stalled.release();
    EXPECT_TRUE(disk.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_TRUE(eventually([&] { return pool.busyThreads() == 0 && pool.waitingTasks() == 0; }));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(gaveUp.load(), 0);
}

// A disk task with a GiveUp waits for the task before it no longer than the disk threads' give-up time,
// counted from its scheduling: a seek behind a read the disk does not answer is answered as that read would
// be. Given up, it never runs, also once the step before it ends; a task whose turn comes before its limit
// runs, and its limit goes with its start.
TEST(PacedTaskPoolTest, ADiskTaskWaitingForTheOneBeforeItIsGivenUpAtTheGiveUpTime) {
    ::setenv("ZELK_TEST_DISK_GIVE_UP_MS", "300", 0);  // for this test's process, unless the pool has begun
    const int64_t giveUpMs = DiskWriterPool::calls().giveUpMs();
    PacedTaskPool pool(2, "test-pool");
    BlockedStep blocked;
    const PacedTaskPool::TaskRef held = stoppedWhileBlocked(pool, blocked);
    std::atomic<int> runs{0};
    std::atomic<int> gaveUp{0};
    // A disk task after `previous` that counts its steps and its give-up.
    const auto scheduleAfter = [&](const PacedTaskPool::TaskRef& previous) {
        PacedTaskPool::GiveUp giveUp;
        giveUp.gaveUp = [&gaveUp] { ++gaveUp; };
        return pool.scheduleAfterOnDisk(
            previous, "/data/file",
            [&runs]() -> int64_t {
                ++runs;
                return -1;
            },
            0, std::move(giveUp));
    };
    const auto scheduled = std::chrono::steady_clock::now();
    PacedTaskPool::TaskRef waiting = scheduleAfter(held);
    EXPECT_TRUE(eventually([&] { return gaveUp.load() == 1; }, std::chrono::milliseconds(giveUpMs + 30000)));
    // Not before the limit, which the pool counts in whole milliseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - scheduled, std::chrono::milliseconds(giveUpMs - 1));
    blocked.release.set_value();
    ASSERT_TRUE(eventually([&] { return blocked.ended.load(); }));
    ASSERT_TRUE(eventually([&] { return pool.busyThreads() == 0 && pool.waitingTasks() == 0; }));
    EXPECT_EQ(runs.load(), 0) << "a task given up ran once the step before it ended";

    BlockedStep brief;
    PacedTaskPool::TaskRef after = scheduleAfter(stoppedWhileBlocked(pool, brief));
    brief.release.set_value();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return pool.waitingTasks() == 0; })) << "its limit stays queued after its start";
    EXPECT_EQ(gaveUp.load(), 1);
}
