/*
 * Checks how BlockingJobPool shares its threads. One kind of job is held to half of the threads so
 * that other kinds still run, a capped queue refuses jobs beyond its limit, the destructor runs
 * what is still queued, and threads carry the pool's name. HeldJobs supplies jobs that block until
 * released and counts, per kind, how many run at once.
 */
#include "common/BlockingJobPool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/support/Eventually.h"

namespace {

using Kind = BlockingJobPool::Kind;

// Jobs that hold their thread until released, counting how many of each kind run at once.
struct HeldJobs {
    // All held jobs poll this flag; setting it lets every one of them finish.
    std::atomic<bool> release{false};
    std::atomic<int> running[BlockingJobPool::kKinds] = {};
    // The highest number of jobs of each kind seen running at the same time.
    std::atomic<int> most[BlockingJobPool::kKinds] = {};
    std::atomic<int> finished{0};

    BlockingJobPool::Job job(Kind kind) {
        return [this, kind] {
            const auto index = static_cast<size_t>(kind);
            const int now = ++running[index];
            int seen = most[index].load();
            // On failure compare_exchange_weak reloads seen, so the loop ends once the stored peak
            // is at least now.
            while (now > seen && !most[index].compare_exchange_weak(seen, now)) {
            }
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running[index];
            ++finished;
        };
    }
    int runningOf(Kind kind) const { return running[static_cast<size_t>(kind)].load(); }
    int mostOf(Kind kind) const { return most[static_cast<size_t>(kind)].load(); }
};

TEST(BlockingJobPoolTest, ASlowKindTakesHalfTheThreadsAndTheOthersRunBesideIt) {
    HeldJobs jobs;
    {
        // Four threads, so half is two.
        BlockingJobPool pool(4, "test-jobs");
        // A sign-on service that does not answer: its checks pile up.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(pool.submit(jobs.job(Kind::kSignOn), Kind::kSignOn));
        ASSERT_TRUE(testsupport::eventually([&] { return jobs.runningOf(Kind::kSignOn) == 2; }));
        // Commands queued behind them still find threads.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(jobs.job(Kind::kCommand), Kind::kCommand));
        ASSERT_TRUE(testsupport::eventually([&] { return jobs.runningOf(Kind::kCommand) == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(jobs.runningOf(Kind::kSignOn), 2) << "one kind holds at most half of the threads";
        // 9 = (10 - 2) sign-on jobs plus (3 - 2) command jobs still waiting.
        EXPECT_EQ(pool.queuedJobs(), 9u);
        EXPECT_TRUE(pool.submit([] { throw std::runtime_error("a failed job"); }));
        EXPECT_EQ(jobs.mostOf(Kind::kSignOn), 2);
        EXPECT_EQ(jobs.mostOf(Kind::kCommand), 2);
        jobs.release = true;
        // The destructor runs what is still queued, whatever its kind.
    }
    // 13 = 10 sign-on jobs + 3 command jobs; the throwing job is not counted.
    EXPECT_EQ(jobs.finished.load(), 13);
}

TEST(BlockingJobPoolTest, AFullQueueRefusesAndTakesJobsAgainOnceItHasRoom) {
    HeldJobs jobs;
    // Two threads; the third argument caps waiting jobs at three.
    BlockingJobPool pool(2, "test-jobs", 3);
    EXPECT_TRUE(pool.submit(jobs.job(Kind::kOther)));
    ASSERT_TRUE(testsupport::eventually([&] { return jobs.runningOf(Kind::kOther) == 1; }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(jobs.job(Kind::kOther)));
    bool ran = false;
    // One job runs and three wait, so a fourth waiting job is refused.
    EXPECT_FALSE(pool.submit([&ran] { ran = true; })) << "three wait already";
    jobs.release = true;
    ASSERT_TRUE(testsupport::eventually([&] { return pool.queuedJobs() == 0; }));
    EXPECT_TRUE(pool.submit([] {}));
    EXPECT_FALSE(ran) << "a refused job never runs";
}

// The process has several pools; a thread list tells them apart by their threads' names.
TEST(BlockingJobPoolTest, ItsThreadsCarryThePoolsName) {
    BlockingJobPool pool(2, "cluster-asks");
    std::promise<std::string> named;
    ASSERT_TRUE(pool.submit([&named] {
        // 16 bytes hold the longest thread name Linux keeps (15 characters) plus the NUL;
        // "cluster-asks" fits whole.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        named.set_value(name);
    }));
    EXPECT_EQ(named.get_future().get(), "cluster-asks");
}

}  // namespace
