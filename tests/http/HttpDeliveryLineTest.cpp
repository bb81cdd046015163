// The delivery line on the shared pools: one connection's work in order and one at a time, a waiting
// task keeping the connection's turn, many lines on the pools' few threads, and the end of a line
// whatever its work is doing.
#include "http/HttpDeliveryLine.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/BlockingJobPool.h"
#include "common/PacedTaskPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/ThreadCount.h"

namespace {

using Next = HttpDeliveryLine::Next;
using testsupport::eventually;

class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

HttpDeliveryLine::Step countedSteps(Journal& journal, const std::string& name, int turns, Next wait) {
    auto left = std::make_shared<int>(turns);
    return [&journal, name, left, wait] {
        journal.add(name + std::to_string(*left));
        return --*left > 0 ? wait : Next::done();
    };
}

struct EndedFlag {
    std::atomic<int> calls{0};
    std::function<void()> callback() {
        return [this] { ++calls; };
    }
};

TEST(HttpDeliveryLineTest, TasksRunInOrderAndWaitingStepsKeepTheTurn) {
    Journal journal;
    HttpDeliveryLine line([&](const char* reason) { journal.add(std::string("failed ") + reason); });
    line.post([&] {
        journal.add("first");
        // Paced steps, then a blocking job, then more: all before the second task.
        line.continueWith(countedSteps(journal, "paced", 3, Next::after(20)));
        line.continueWith([&, ran = std::make_shared<bool>(false)] {
            if (*ran) {
                journal.add("after job");
                return Next::done();
            }
            *ran = true;
            return Next::afterJob(
                [&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    journal.add("job");
                },
                BlockingJobPool::Kind::kOther, nullptr);
        });
    });
    line.post([&] { throw std::runtime_error("bad request"); });
    line.post([&] { journal.add("second"); });
    EXPECT_FALSE(line.idle());
    ASSERT_TRUE(eventually([&] { return line.idle(); }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first", "paced3", "paced2", "paced1", "job", "after job",
                                                           "failed bad request", "second"}));
    EndedFlag ended;
    line.end(ended.callback());
    EXPECT_EQ(ended.calls.load(), 1) << "nothing runs: ended at once";
}

TEST(HttpDeliveryLineTest, FiftyWaitingLinesRunSideBySideOnThePoolsThreads) {
    constexpr int kLines = 50;
    constexpr int kTurns = 10;
    constexpr int kPauseMs = 100;
    // The pools exist before the count is taken.
    PacedTaskPool::shared();
    BlockingJobPool::shared();
    const int before = testsupport::threadCount();
    Journal journal;
    std::vector<std::unique_ptr<HttpDeliveryLine>> lines;
    std::atomic<int> done{0};
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
        lines.push_back(std::make_unique<HttpDeliveryLine>([](const char*) {}));
        HttpDeliveryLine& line = *lines.back();
        line.post([&] { line.continueWith(countedSteps(journal, "", kTurns, Next::after(kPauseMs))); });
        line.post([&] { ++done; });
    }
    int most = testsupport::threadCount();
    while (done.load() < kLines && std::chrono::steady_clock::now() - began < std::chrono::seconds(60)) {
        most = std::max(most, testsupport::threadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(done.load(), kLines);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(most, before);
    // Side by side they take kTurns * kPauseMs (1 s); sleeping through their pauses on the pacing pool's
    // four threads they would take a quarter of kLines * kTurns * kPauseMs (12.5 s).
    EXPECT_LT(took, std::chrono::milliseconds(kLines * kTurns * kPauseMs / 8));
    EXPECT_TRUE(eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
}

// How the line's work stands when the connection ends.
enum class Underway { WaitingForItsTime, InABlockingJob };

class HttpDeliveryLineEndTest : public testing::TestWithParam<Underway> {};

TEST_P(HttpDeliveryLineEndTest, NothingRunsAfterEndedAndEndedRunsOnce) {
    Journal journal;
    EndedFlag ended;
    std::atomic<bool> jobRunning{false};
    std::atomic<bool> releaseJob{false};
    {
        auto line = std::make_unique<HttpDeliveryLine>([](const char*) {});
        const Underway underway = GetParam();
        line->post([&] {
            line->continueWith([&, turns = std::make_shared<int>(0)] {
                journal.add("step");
                if (++*turns > 1) return Next::done();
                if (underway == Underway::WaitingForItsTime) return Next::after(60000);
                return Next::afterJob(
                    [&] {
                        jobRunning = true;
                        while (!releaseJob.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        journal.add("job");
                    },
                    BlockingJobPool::Kind::kOther, nullptr);
            });
        });
        line->post([&] { journal.add("later task"); });
        ASSERT_TRUE(eventually([&] { return journal.entries().size() == 1; }));
        if (underway == Underway::InABlockingJob) {
            ASSERT_TRUE(eventually([&] { return jobRunning.load(); }));
        }
        HttpDeliveryLine* raw = line.release();
        // As a connection does: the line's holder goes in `ended`.
        raw->end([&ended, raw] {
            ++ended.calls;
            delete raw;
        });
        if (underway == Underway::InABlockingJob) {
            EXPECT_EQ(ended.calls.load(), 0) << "the job still runs";
            releaseJob = true;
        }
    }
    ASSERT_TRUE(eventually([&] { return ended.calls.load() == 1; }));
    EXPECT_TRUE(eventually([] { return HttpDeliveryLine::busyLines() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended.calls.load(), 1);
    const std::vector<std::string> expected = GetParam() == Underway::InABlockingJob
                                                  ? std::vector<std::string>{"step", "job"}
                                                  : std::vector<std::string>{"step"};
    EXPECT_EQ(journal.entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Underway, HttpDeliveryLineEndTest,
                         testing::Values(Underway::WaitingForItsTime, Underway::InABlockingJob));

// The connection ends while a step runs, and the step asks for a job: the callbacks it hands over (which
// hold what the connection lets go of in `ended`, such as its session) are dropped before `ended` runs,
// not after it.
class HttpDeliveryLineEndInStepTest : public testing::TestWithParam<bool> {};

TEST_P(HttpDeliveryLineEndInStepTest, WhatTheStepAskedForGoesBeforeEnded) {
    const bool onDisk = GetParam();
    Journal journal;
    struct Witness {
        Journal& journal;
        ~Witness() { journal.add("callbacks dropped"); }
    };
    auto* line = new HttpDeliveryLine([](const char*) {});
    line->postStep([&journal, line, onDisk] {
        line->end([&journal, line] {
            journal.add("ended");
            delete line;
        });
        const std::shared_ptr<Witness> witness(new Witness{journal});
        if (onDisk) return Next::afterDiskJob("/nowhere", [witness] {});
        return Next::afterJob([witness] {}, BlockingJobPool::Kind::kOther, [witness] {});
    });
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 2; }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"callbacks dropped", "ended"}));
}

INSTANTIATE_TEST_SUITE_P(Job, HttpDeliveryLineEndInStepTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& tested) {
                             return std::string(tested.param ? "OnTheDisk" : "OnTheBlockingPool");
                         });

// The connection ends while the line drops a step that has finished (held there, as a capture's
// destructor that reaches the connection may take its time): `ended` waits until the step is gone.
TEST(HttpDeliveryLineTest, AFinishedStepIsGoneBeforeEnded) {
    Journal journal;
    testsupport::Gate dropping;
    struct Witness {
        Journal& journal;
        testsupport::Gate& gate;
        ~Witness() {
            gate.pass();
            journal.add("step dropped");
        }
    };
    auto* line = new HttpDeliveryLine([](const char*) {});
    {
        const std::shared_ptr<Witness> witness(new Witness{journal, dropping});
        line->postStep([witness] { return Next::done(); });
    }
    ASSERT_TRUE(eventually([&] { return dropping.arrivals() == 1; }));
    line->end([&journal, line] {
        journal.add("ended");
        delete line;
    });
    dropping.open();
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 2; }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"step dropped", "ended"}));
}

// A line that ends while its step waits (for its time, or for a resume with a time limit) leaves
// nothing of it in the shared pool: its waits go at once, not when they would have been due.
TEST(HttpDeliveryLineTest, AnEndedLineLeavesNothingWaitingInThePool) {
    PacedTaskPool& pool = PacedTaskPool::shared();
    const size_t before = pool.waitingTasks();
    for (const Next& wait : {Next::after(60000), Next::whenResumed(60000)}) {
        Journal journal;
        HttpDeliveryLine line([](const char*) {});
        line.postStep([&journal, wait] {
            journal.add("step");
            return wait;
        });
        ASSERT_TRUE(eventually([&] { return journal.entries().size() == 1 && pool.waitingTasks() == before + 1; }));
        EndedFlag ended;
        line.end(ended.callback());
        EXPECT_EQ(ended.calls.load(), 1);
        EXPECT_EQ(pool.waitingTasks(), before) << (wait.parked ? "a resume's limit" : "a step's time");
    }
}

}  // namespace

namespace {

// A step on the disk runs there each time, whatever it asks for between its runs (a pause, a blocking job),
// and the connection's next task still comes after it.
TEST(HttpDeliveryLineTest, AStepOnTheDiskRunsThereEachTimeAndKeepsTheConnectionsTurn) {
    Journal journal;
    HttpDeliveryLine line([&](const char* reason) { journal.add(std::string("failed ") + reason); });
    auto runs = std::make_shared<int>(0);
    line.postStep(HttpDeliveryLine::onDisk("/vod/clip.flv", [&journal, runs]() -> Next {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        journal.add(std::string("step on ") + name);
        ++*runs;
        if (*runs == 1) return Next::after(5);
        if (*runs == 2) return Next::afterJob([&journal] { journal.add("job"); }, BlockingJobPool::Kind::kOther, nullptr);
        return Next::done();
    }));
    line.post([&] { journal.add("next task"); });
    ASSERT_TRUE(eventually([&] { return journal.entries().size() == 5; }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"step on disk-calls", "step on disk-calls", "job",
                                                           "step on disk-calls", "next task"}));
    EXPECT_TRUE(eventually([&] { return line.idle(); }));
    line.end(nullptr);
}

}  // namespace
