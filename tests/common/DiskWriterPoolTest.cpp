// The disk writers: each writer's jobs in order and one at a time, writers side by side up to the pool's
// size, a stalled writer that holds one thread only, the bound of a writer's queue, a writer closed
// with jobs queued, and the pool's end at the exit of the process.
#include "common/DiskWriterPool.h"
#include "common/RecordingHoldBudget.h"
#include "platform/Clock.h"

#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/StalledDiskWriters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Files = DiskWriterPool::Files;
using Item = DiskWriterPool::Writer::Item;
constexpr DiskWriterPool::Writer::Start kWhenLetGo = DiskWriterPool::Writer::Start::kWhenLetGo;
using testsupport::eventually;
using testsupport::Gate;

// A call its client waits for, with what it does and its answer when given.
DiskWriterPool::WaitedCall waitedCall(std::string name, DiskWriterPool::Job job, DiskWriterPool::Job gaveUp,
                                      std::function<void(bool)> done = nullptr, std::string doing = "") {
    DiskWriterPool::WaitedCall call;
    call.name = std::move(name);
    call.doing = std::move(doing);
    call.job = std::move(job);
    call.done = std::move(done);
    call.gaveUp = std::move(gaveUp);
    return call;
}

// What happened to the calls of a test, in order, noted from any thread.
class EventLog {
public:
    void note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;  // mutex_
};

// The threads of this process named `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST(DiskWriterPoolTest, EachWritersJobsRunInTheirOrderAndNeverTwoAtOnce) {
    constexpr int kWriters = 6;
    constexpr int kJobs = 100;
    DiskWriterPool pool(4, "test-writers");
    std::vector<std::unique_ptr<DiskWriterPool::Writer>> writers;
    std::vector<std::vector<int>> ran(kWriters);
    std::vector<std::atomic<int>> inJob(kWriters);
    std::atomic<bool> overlapped{false};
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(
            std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "w" + std::to_string(w), 1 << 20));
    }
    // Each writer is fed from a thread of its own, all at once.
    std::vector<std::thread> producers;
    for (int w = 0; w < kWriters; ++w) {
        producers.emplace_back([&, w] {
            for (int i = 0; i < kJobs; ++i) {
                EXPECT_TRUE(writers[w]->submit([&, w, i] {
                    if (++inJob[w] != 1) overlapped = true;
                    std::this_thread::yield();  // a little time in the job, so that an overlap would show
                    ran[w].push_back(i);
                    --inJob[w];
                }));
            }
        });
    }
    for (std::thread& producer : producers) producer.join();
    for (auto& writer : writers) writer->closeAndWait();
    EXPECT_FALSE(overlapped);
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(ran[w].size(), size_t(kJobs)) << w;
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(ran[w][i], i) << "writer " << w;
    }
}

TEST(DiskWriterPoolTest, WritersRunSideBySideUpToThePoolsSizeOnItsNamedThreads) {
    DiskWriterPool pool(3, "test-writers");
    EXPECT_EQ(threadsNamed("test-writers"), 3);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<DiskWriterPool::Writer>> writers;
    for (int w = 0; w < 5; ++w) {
        writers.push_back(
            std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "w" + std::to_string(w), 1 << 20));
        ASSERT_TRUE(writers.back()->submit([&] {
            const int now = ++running;
            for (int most = mostRunning; now > most && !mostRunning.compare_exchange_weak(most, now);) {
            }
            gate.pass();
            --running;
            ++done;
        }));
    }
    ASSERT_TRUE(eventually([&] { return gate.arrivals() == 3; }));
    EXPECT_EQ(running, 3) << "every thread is held, and only they run jobs";
    gate.open();
    ASSERT_TRUE(eventually([&] { return done == 5; }));
    EXPECT_EQ(mostRunning, 3);
}

TEST(DiskWriterPoolTest, AStalledWriterHoldsOneThreadAndTheOthersGoOn) {
    DiskWriterPool pool(2, "test-writers");
    Gate disk;
    DiskWriterPool::Writer stalled(pool, Files::kRecording, "stalled", 1 << 20);
    std::atomic<int> stalledDone{0};
    ASSERT_TRUE(stalled.submit([&] { disk.pass(); }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(stalled.submit([&] { ++stalledDone; }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));

    // Two writers with much to write share the one thread left, in turns.
    DiskWriterPool::Writer first(pool, Files::kRecording, "first", 1 << 20);
    DiskWriterPool::Writer second(pool, Files::kRecording, "second", 1 << 20);
    std::atomic<int> firstDone{0};
    std::atomic<int> secondDone{0};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(first.submit([&] { ++firstDone; }));
        ASSERT_TRUE(second.submit([&] { ++secondDone; }));
    }
    ASSERT_TRUE(eventually([&] { return firstDone == 100 && secondDone == 100; }));
    EXPECT_EQ(stalledDone, 0) << "the stalled writer's later jobs wait behind its first";

    disk.open();
    ASSERT_TRUE(eventually([&] { return stalledDone == 5; }));
}

TEST(DiskWriterPoolTest, AWriterClosedAndWaitedForRunsWhatWasQueuedBeforeTheWaitReturnsAndTakesNoMore) {
    DiskWriterPool pool(2, "test-writers");
    Gate disk;
    std::vector<int> ran;
    auto writer = std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "closing", 1 << 20);
    ASSERT_TRUE(writer->submit([&] { disk.pass(); }));
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(writer->submit([&ran, i] { ran.push_back(i); }));
    }
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        writer->closeAndWait();
        closed = true;
    });
    // The wait lasts for the job in progress and the ten behind it.
    EXPECT_FALSE(closed);
    disk.open();
    closer.join();
    EXPECT_FALSE(writer->submit([&] { ran.push_back(-1); })) << "a closed writer takes no new job";
    writer.reset();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A writer that goes away, or is closed, returns at once however long its disk takes: its jobs still run,
// on the pool, in their order.
TEST(DiskWriterPoolTest, AWriterThatGoesAwayOrClosesLeavesItsJobsToThePoolWithoutWaiting) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "closed");
        DiskWriterPool pool(1, "test-writers");
        Gate disk;
        std::vector<int> ran;
        auto writer = std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "going", 1 << 20);
        ASSERT_TRUE(writer->submit([&] { disk.pass(); }));
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(writer->submit([&ran, i] { ran.push_back(i); }));
        ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
        if (destroyed) {
            writer.reset();
        } else {
            writer->close();
            EXPECT_FALSE(writer->submit([&] { ran.push_back(-1); })) << "a closed writer takes no new job";
            EXPECT_TRUE(writer->busy());
        }
        EXPECT_TRUE(ran.empty());
        disk.open();
        EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
        if (writer) {
            EXPECT_FALSE(writer->busy());
        }
    }
}

// The next writer of a file or folder (the next publication of a channel) writes only after the jobs
// of the earlier one, which has gone meanwhile, and holds no thread while it waits: a writer of another
// name runs on the pool's one thread left. A third writer of the name waits for both.
TEST(DiskWriterPoolTest, AWriterOfTheSameNameRunsItsJobsAfterTheEarlierOnesWithoutHoldingAThread) {
    DiskWriterPool pool(2, "test-writers");
    Gate disk;
    std::mutex mutex;
    std::vector<std::string> ran;
    auto record = [&](const std::string& what) {
        return [&, what] {
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(what);
        };
    };
    auto first = std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "/data/live/ch1", 1 << 20);
    ASSERT_TRUE(first->submit([&] { disk.pass(); }));
    ASSERT_TRUE(first->submit(record("first")));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    first.reset();
    DiskWriterPool::Writer second(pool, Files::kRecording, "/data/live/ch1", 1 << 20);
    ASSERT_TRUE(second.submit(record("second 1")));
    ASSERT_TRUE(second.submit(record("second 2")));
    DiskWriterPool::Writer third(pool, Files::kRecording, "/data/live/ch1", 1 << 20);
    ASSERT_TRUE(third.submit(record("third")));
    DiskWriterPool::Writer other(pool, Files::kRecording, "/data/live/ch2", 1 << 20);
    ASSERT_TRUE(other.submit(record("other")));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ran.size() == 1;
    }));
    EXPECT_EQ(ran, (std::vector<std::string>{"other"}));
    // The name still to write at the bound, with every job of its writers: the one held, the first
    // writer's next, and the three of the writers that wait for it.
    EXPECT_TRUE(eventually([&] {
        return pool.waitUntilWritten(std::chrono::milliseconds(0)) ==
               std::vector<DiskWriterPool::Unwritten>{{"/data/live/ch1", Files::kRecording, 5, 0}};
    }));

    disk.open();
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(ran, (std::vector<std::string>{"other", "first", "second 1", "second 2", "third"}));
}

// A held writer (a recording whose file an earlier recorder still closes) queues its jobs within its
// bound, says why when it drops, and runs none before it is let start, nor before the earlier writer of
// its name; a later writer of its name waits behind it.
TEST(DiskWriterPoolTest, AHeldWriterQueuesWithinItsBoundAndRunsOnlyOnceLetStartAfterTheEarlierWriter) {
    testsupport::LogCapture log;
    DiskWriterPool pool(2, "test-writers");
    Gate disk;
    std::mutex mutex;
    std::vector<std::string> ran;
    std::atomic<bool> letStart{false};
    auto record = [&](const std::string& what, bool held) {
        return [&, what, held] {
            EXPECT_TRUE(!held || letStart) << what << " ran before its writer was let start";
            std::lock_guard<std::mutex> lock(mutex);
            ran.push_back(what);
        };
    };
    auto first = std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "/rec/a.flv", 1 << 20);
    ASSERT_TRUE(first->submit([&] { disk.pass(); }));
    ASSERT_TRUE(first->submit(record("first", false)));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    first->close();
    DiskWriterPool::Writer held(pool, Files::kRecording, "/rec/a.flv", 100, kWhenLetGo);
    EXPECT_TRUE(held.submit(record("held 1", true), 40, Item::kKeyFrame));
    EXPECT_TRUE(held.submit(record("held 2", true), 40, Item::kOther));
    EXPECT_FALSE(held.submit(record("dropped", true), 40, Item::kOther));  // would pass its bound of 100
    EXPECT_TRUE(held.submit(record("held 3", true), 20, Item::kKeyFrame));
    EXPECT_NE(log.text().find("recording /rec/a.flv: waits until an earlier writer has let go of it (80 bytes wait); "
                              "frames are dropped up to the next key frame"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("recording /rec/a.flv: written again; 1 frames (40 bytes) were dropped"),
              std::string::npos)
        << log.text();
    DiskWriterPool::Writer later(pool, Files::kRecording, "/rec/a.flv", 1 << 20);
    ASSERT_TRUE(later.submit(record("later", false)));
    DiskWriterPool::Writer other(pool, Files::kRecording, "/rec/b.flv", 1 << 20);
    ASSERT_TRUE(other.submit(record("other", false)));

    disk.open();
    // The earlier writer has run its jobs; the held one's three and the later one's wait.
    ASSERT_TRUE(eventually([&] {
        return pool.waitUntilWritten(std::chrono::milliseconds(0)) ==
               std::vector<DiskWriterPool::Unwritten>{{"/rec/a.flv", Files::kRecording, 4, 100}};
    })) << log.text();
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "other"}));
        ran.clear();
    }
    letStart = true;
    held.startWriting();
    held.startWriting();  // once is enough; again changes nothing
    held.close();         // the later writer of its name goes on once the held one is closed and has written
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(ran, (std::vector<std::string>{"held 1", "held 2", "held 3", "later"}));
}

// A held writer let start while the earlier writer of its name still runs waits for it; one let start
// with nothing queued keeps the next writer of its name waiting until it is closed; one closed and waited
// for is let start first, so the wait ends.
TEST(DiskWriterPoolTest, AHeldWriterLetStartKeepsTheOrderOfItsNameAndOneWaitedForIsLetStart) {
    DiskWriterPool pool(2, "test-writers");
    Gate disk;
    std::atomic<bool> diskOpened{false};
    std::atomic<int> ran{0};
    DiskWriterPool::Writer earlier(pool, Files::kRecording, "/rec/a.flv", 100);
    ASSERT_TRUE(earlier.submit([&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    DiskWriterPool::Writer held(pool, Files::kRecording, "/rec/a.flv", 100, kWhenLetGo);
    ASSERT_TRUE(held.submit([&] {
        EXPECT_TRUE(diskOpened) << "it ran beside the earlier writer of its name";
        ++ran;
    }));
    held.startWriting();
    diskOpened = true;
    disk.open();
    ASSERT_TRUE(eventually([&] { return ran == 1; }));

    // Let start with nothing queued, it may still write at any time: the next writer of its name waits
    // for its close, not merely for its jobs.
    std::atomic<bool> emptyClosed{false};
    DiskWriterPool::Writer empty(pool, Files::kRecording, "/rec/b.flv", 100, kWhenLetGo);
    DiskWriterPool::Writer next(pool, Files::kRecording, "/rec/b.flv", 100);
    ASSERT_TRUE(next.submit([&] {
        EXPECT_TRUE(emptyClosed) << "it ran while the held writer of its name was open";
        ++ran;
    }));
    empty.startWriting();
    std::atomic<bool> wroteLate{false};
    ASSERT_TRUE(empty.submit([&] { wroteLate = true; }));
    ASSERT_TRUE(eventually([&] { return wroteLate.load(); }));
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::milliseconds(0)).size() == 1) << "the next writer waits";
    emptyClosed = true;
    empty.close();
    ASSERT_TRUE(eventually([&] { return ran == 2; }));

    DiskWriterPool::Writer waited(pool, Files::kRecording, "/rec/c.flv", 100, kWhenLetGo);
    ASSERT_TRUE(waited.submit([&] { ++ran; }));
    waited.closeAndWait();
    EXPECT_EQ(ran, 3);
}

// An item larger than the whole bound (a long segment of a high-rate stream) is queued when the queue
// is empty; the next one is dropped while it waits, and the line says how much waits.
TEST(DiskWriterPoolTest, AnItemLargerThanTheBoundFitsAnEmptyQueue) {
    testsupport::LogCapture log;
    DiskWriterPool pool(1, "test-writers");
    Gate disk;
    DiskWriterPool::Writer writer(pool, Files::kHlsSegments, "/hls/live/big", 100);
    ASSERT_TRUE(writer.submit([&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    EXPECT_TRUE(writer.submit([] {}, 250, Item::kKeyFrame));
    EXPECT_FALSE(writer.submit([] {}, 250, Item::kKeyFrame));
    EXPECT_NE(log.text().find("HLS segments in /hls/live/big: the disk does not keep up (250 bytes wait); segment "
                              "files are dropped until one fits"),
              std::string::npos)
        << log.text();
    disk.open();
    writer.closeAndWait();
    EXPECT_EQ(writer.dropped(), 1);
}

// While the disk stalls, a writer's queue stays within its bound: what would pass it is dropped, then
// everything up to a key frame that fits; kept items always go.
TEST(DiskWriterPoolTest, TheBoundDropsUpToTheNextKeyFrameThatFitsAndLogsEachEpisodeOnce) {
    struct Case {
        int64_t bytes;
        Item item;
        bool admitted;
        int64_t queuedAfter;
    };
    const Case cases[] = {
        {40, Item::kKeyFrame, true, 40},
        {40, Item::kOther, true, 80},
        {40, Item::kOther, false, 80},      // would pass 100: the episode starts
        {10, Item::kOther, false, 80},      // fits, but the episode lasts until a key frame
        {5, Item::kKept, true, 85},         // a decoder configuration goes anyway
        {30, Item::kKeyFrame, false, 85},   // a key frame that does not fit
        {15, Item::kKeyFrame, true, 100},   // one that fits ends the episode
        {0, Item::kOther, true, 100},
        {1, Item::kOther, false, 100},      // the next episode
    };
    testsupport::LogCapture log;
    DiskWriterPool pool(1, "test-writers");
    Gate disk;
    DiskWriterPool::Writer writer(pool, Files::kRecording, "/rec/a.flv", 100);
    ASSERT_TRUE(writer.submit([&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    std::vector<size_t> ran;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& item = cases[i];
        EXPECT_EQ(writer.submit([&ran, i] { ran.push_back(i); }, item.bytes, item.item), item.admitted) << i;
        EXPECT_EQ(writer.queuedBytes(), item.queuedAfter) << i;
    }
    EXPECT_EQ(writer.dropped(), 4);
    const std::string text = log.text();
    const size_t stalled =
        text.find("recording /rec/a.flv: the disk does not keep up (80 bytes wait); frames are dropped up to the next "
                  "key frame");
    const size_t resumed = text.find("recording /rec/a.flv: written again; 3 frames (80 bytes) were dropped");
    ASSERT_NE(stalled, std::string::npos) << text;
    ASSERT_NE(resumed, std::string::npos) << text;
    EXPECT_LT(stalled, resumed);
    EXPECT_NE(text.find("(100 bytes wait)", resumed), std::string::npos) << "the second episode is logged too";

    disk.open();
    writer.closeAndWait();
    EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 4, 6, 7}));
    EXPECT_EQ(writer.queuedBytes(), 0);
}

// Jobs that do not return (a disk that stalls) never take the threads of the others: once one has run for
// the held time, its thread counts as held and, while work waits, another thread starts in its place. The
// file systems with a job held run no more than the bound less the base: past it their further jobs wait
// (one line says so), also those of a file system whose jobs are seen held only now, and the base stays for
// the healthy writer however many file systems hang. When they answer, the threads started past the base
// end once idle for the idle time.
TEST(DiskWriterPoolTest, StalledJobsHoldOnlyTheirOwnThreadsAndTheBaseStaysForTheOthers) {
    testsupport::LogCapture log;
    // Base 2, bound 6: the file systems that hang may run 4 jobs; each file system runs 3 at once.
    DiskWriterPool pool(2, "test-writers", DiskWriterPool::Growth{6, 300, 3, 300},
                        {"/", "/mnt/a", "/mnt/b", "/mnt/c"});
    Gate disk;
    std::vector<std::unique_ptr<DiskWriterPool::Writer>> stalled;
    auto stall = [&](const std::string& mount, int count) {
        for (int n = 0; n < count; ++n) {
            const std::string name = mount + "/" + std::to_string(stalled.size());
            stalled.push_back(std::make_unique<DiskWriterPool::Writer>(pool, Files::kHlsSegments, name, 1 << 20));
            ASSERT_TRUE(stalled.back()->submit([&] { disk.pass(); }));
        }
    };
    DiskWriterPool::Writer healthy(pool, Files::kRecording, "/record/healthy.flv", 1 << 20);
    std::atomic<int> written{0};
    auto write = [&] { ASSERT_TRUE(healthy.submit([&] { ++written; })); };

    // /mnt/a runs its share of 3 and no more, and says so once all three are held.
    stall("/mnt/a", 5);
    ASSERT_TRUE(eventually([&] { return log.contains("the file system at /mnt/a does not answer: 3 jobs"); }))
        << log.text();
    // /mnt/b runs the two that the base threads take before they are seen held; its third then waits for the
    // bound (the file systems that hang run 5 of their 4).
    stall("/mnt/b", 3);
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 5; })) << disk.arrivals();
    const std::string atBound = "test-writers: the file systems that do not answer have all 4 threads they may "
                                "take (";
    ASSERT_TRUE(eventually([&] { return log.contains(atBound); })) << log.text();
    // /mnt/c as well: two more held. The healthy writer still has the base.
    stall("/mnt/c", 2);
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 7; })) << disk.arrivals();
    ASSERT_TRUE(eventually([&] { return log.contains("a job on HLS segments in /mnt/c/9 has not returned"); }))
        << log.text();
    for (int n = 0; n < 50; ++n) write();
    ASSERT_TRUE(eventually([&] { return written == 50; })) << "the healthy writes waited for the held threads";
    EXPECT_EQ(disk.arrivals(), 7) << "a file system ran past its share or the bound";
    EXPECT_LE(pool.threadCount(), 9) << "threads were started for jobs that wait for their disk";
    EXPECT_EQ(threadsNamed("test-writers"), pool.threadCount());
    std::string text = log.text();
    EXPECT_EQ(text.find(atBound), text.rfind(atBound)) << "said once";

    disk.open();
    ASSERT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(disk.arrivals(), 10);
    EXPECT_TRUE(eventually([&] { return log.contains("the file system at /mnt/a answers again"); })) << log.text();
    EXPECT_TRUE(eventually([&] { return pool.threadCount() == 2 && threadsNamed("test-writers") == 2; }))
        << pool.threadCount() << " threads: the pool went not back to its base";
    // And grows again when needed.
    disk.shut();
    stall("/mnt/a", 3);
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 13; })) << disk.arrivals();
    write();
    ASSERT_TRUE(eventually([&] { return written == 51; }));
    disk.open();
    ASSERT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
}

// A burst of jobs on a disk that freezes, again and again (uploads while an operator freezes and thaws it):
// the file system never runs more than its share at once, not even before its first job is seen held, a
// second file system frozen with a burst holds only its own share, the jobs of a healthy one are run at
// once each time, and after each thaw the pool goes back to its base.
TEST(DiskWriterPoolTest, ABurstOnADiskFrozenAgainAndAgainNeverRunsMoreThanItsShare) {
    testsupport::LogCapture log;
    DiskWriterPool pool(4, "test-calls", DiskWriterPool::Growth{32, 300, 4, 200}, {"/", "/mnt/a", "/mnt/b"});
    std::mutex mutex;
    std::map<std::string, int> running;  // mutex
    std::map<std::string, int> most;     // mutex
    auto burst = [&](const std::string& mount, Gate& disk, int count) {
        for (int n = 0; n < count; ++n) {
            ASSERT_TRUE(pool.runCall(mount + "/upload" + std::to_string(n), [&, mount] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    most[mount] = std::max(most[mount], ++running[mount]);
                }
                disk.pass();
                std::lock_guard<std::mutex> lock(mutex);
                --running[mount];
            }));
        }
    };
    auto healthyAnswered = [&] {
        auto ran = std::make_shared<std::atomic<int>>(0);
        for (int n = 0; n < 8; ++n) EXPECT_TRUE(pool.runCall("/web/page" + std::to_string(n), [ran] { ++*ran; }));
        return eventually([&] { return *ran == 8; });
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Gate a;
        burst("/mnt/a", a, 40);
        ASSERT_TRUE(eventually([&] { return a.arrivals() == 4; }));
        EXPECT_TRUE(healthyAnswered());
        Gate b;
        if (round == 3) {
            burst("/mnt/b", b, 40);
            ASSERT_TRUE(eventually([&] { return b.arrivals() == 4; }));
            ASSERT_TRUE(eventually([&] { return log.contains("the file system at /mnt/b does not answer"); }));
            EXPECT_TRUE(healthyAnswered());
        }
        EXPECT_EQ(a.arrivals(), 4);
        a.open();
        b.open();
        ASSERT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
        EXPECT_TRUE(eventually([&] { return pool.threadCount() == 4; })) << pool.threadCount();
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(most["/mnt/a"], 4);
    EXPECT_EQ(most["/mnt/b"], 4);
}

// A pool grown by two frozen disks goes back to its base once they answer, although light work never stops
// (a recording's frames, a client's calls, a job every few milliseconds, more often than the idle time
// over all the threads): that work goes to the threads busy last, so that those past the base wait for the
// idle time and end, and the work goes on meanwhile.
TEST(DiskWriterPoolTest, ThreadsPastTheBaseEndWhileLightWorkGoesOn) {
    constexpr int kBase = 2;
    constexpr int64_t kIdleMs = 600;
    DiskWriterPool pool(kBase, "test-idle", DiskWriterPool::Growth{10, 200, 4, kIdleMs}, {"/", "/mnt/a", "/mnt/b"});
    Gate disks;
    for (const char* mount : {"/mnt/a", "/mnt/b"}) {
        for (int n = 0; n < 4; ++n) {
            ASSERT_TRUE(pool.runCall(std::string(mount) + "/f" + std::to_string(n), [&] { disks.pass(); }));
        }
    }
    ASSERT_TRUE(eventually([&] { return disks.arrivals() == 8; })) << disks.arrivals();
    DiskWriterPool::Writer recording(pool, Files::kRecording, "/rec/camera.flv", 1 << 20);
    std::atomic<int> ran{0};
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            EXPECT_TRUE(recording.submit([&] { ++ran; }, 100, Item::kKept));
            EXPECT_TRUE(pool.runCall("/web/page.html", [&] { ++ran; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    struct StopFeeding {
        std::atomic<bool>& feeding;
        std::thread& feeder;
        ~StopFeeding() {
            feeding = false;
            feeder.join();
        }
    } stopFeeding{feeding, feeder};
    // The base threads started in the place of the held ones run the light work meanwhile.
    ASSERT_TRUE(eventually([&] { return pool.threadCount() == 8 + kBase && ran > 100; }))
        << pool.threadCount() << " threads, " << ran << " jobs run";

    disks.open();
    const auto thawed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return pool.threadCount() == kBase && threadsNamed("test-idle") == kBase; },
                           std::chrono::milliseconds(kIdleMs) + std::chrono::seconds(20)))
        << pool.threadCount() << " threads "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - thawed).count()
        << " ms after the thaw: those past the base never waited for the idle time";
    const int ranAtBase = ran;
    EXPECT_TRUE(eventually([&] { return ran > ranAtBase + 100; })) << "the light work stopped";
    EXPECT_EQ(recording.dropped(), 0);
}

// The bind mounts of one device are one file system: a job through either mount point counts against
// the same share.
TEST(DiskWriterPoolTest, BindMountsOfOneDeviceShareItsShare) {
    auto mounts = std::make_unique<WatchedMountTable>(std::vector<MountTable::Mount>{
        {"/", "8:1"}, {"/mnt/disk", "7:0"}, {"/srv/live", "7:0"}, {"/mnt/other", "7:1"}});
    DiskWriterPool pool(2, "test-calls", DiskWriterPool::Growth{12, 300, 2}, std::move(mounts));
    Gate disk;
    for (const char* name : {"/mnt/disk/a", "/srv/live/b", "/srv/live/c", "/mnt/disk/d"}) {
        ASSERT_TRUE(pool.runCall(name, [&] { disk.pass(); }));
    }
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 2; }));
    std::atomic<int> other{0};
    ASSERT_TRUE(pool.runCall("/mnt/other/e", [&] { ++other; }));
    ASSERT_TRUE(eventually([&] { return other == 1; }));
    EXPECT_EQ(disk.arrivals(), 2) << "a bind mount took a share of its own";
    disk.open();
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(disk.arrivals(), 4);
}

// A dropping episode that is still going when its writer closes (the stream ended) says then how much it
// dropped; and what is still queued when the stop's wait ends is told with its bytes and jobs.
TEST(DiskWriterPoolTest, AnEpisodeStillGoingWhenTheWriterClosesIsToldAndTheStopCountsWhatIsLeft) {
    testsupport::LogCapture log;
    DiskWriterPool pool(1, "test-writers");
    Gate disk;
    DiskWriterPool::Writer writer(pool, Files::kTimeShift, "/data/live/ts", 100);
    ASSERT_TRUE(writer.submit([&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    EXPECT_TRUE(writer.submit([] {}, 60, Item::kKeyFrame));
    EXPECT_FALSE(writer.submit([] {}, 60, Item::kOther));
    EXPECT_FALSE(writer.submit([] {}, 70, Item::kKeyFrame));
    writer.close();
    EXPECT_TRUE(log.contains("time-shift files in /data/live/ts: the disk does not keep up (60 bytes wait); frames "
                             "are dropped up to the next key frame"))
        << log.text();
    EXPECT_TRUE(log.contains("time-shift files in /data/live/ts: closed before the disk took its writes again; 2 "
                             "frames (130 bytes) were dropped"))
        << log.text();
    EXPECT_EQ(pool.waitUntilWritten(std::chrono::milliseconds(0)),
              (std::vector<DiskWriterPool::Unwritten>{{"/data/live/ts", Files::kTimeShift, 2, 60}}));
    EXPECT_EQ(DiskWriterPool::describe(Files::kTimeShift, "/data/live/ts"), "time-shift files in /data/live/ts");
    disk.open();
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
}

// A recording's writer whose disk does not answer, charged to the recordings' budget: when a newcomer's
// frame does not fit, the writer drops its oldest queued frames (not the one being written, nor what the
// file needs) up to a key frame, says so once, and once its disk answers writes the rest in order and says
// what it dropped. What it held is charged until written.
TEST(DiskWriterPoolTest, ARecordingWriterDropsItsOldestQueuedFramesForTheRecordingsBudget) {
    testsupport::LogCapture log;
    RecordingHoldBudget budget(1000);
    DiskWriterPool pool(2, "test-writers");
    Gate disk;
    // The writers' jobs never run side by side: the newcomer's start once the frozen one's have run.
    std::vector<std::string> ran;
    auto record = [&ran](const std::string& what) { return [&ran, what] { ran.push_back(what); }; };
    DiskWriterPool::Writer frozen(pool, Files::kRecording, "/rec/frozen.flv", 1 << 20,
                                  DiskWriterPool::Writer::Start::kAtOnce, &budget);
    ASSERT_TRUE(frozen.submit([&] { disk.pass(); }, 100));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    const std::pair<const char*, Item> queued[] = {{"key 1", Item::kKeyFrame}, {"frame 1", Item::kOther},
                                                   {"header", Item::kKept},    {"frame 2", Item::kOther},
                                                   {"key 2", Item::kKeyFrame}, {"frame 3", Item::kOther}};
    for (const auto& [what, item] : queued) {
        ASSERT_TRUE(frozen.submit(record(what), item == Item::kKept ? 50 : 100, item));
    }
    EXPECT_EQ(budget.used(), 650);

    DiskWriterPool::Writer newcomer(pool, Files::kRecording, "/rec/new.flv", 1 << 20, kWhenLetGo, &budget);
    ASSERT_TRUE(newcomer.submit(record("new key"), 400, Item::kKeyFrame));
    EXPECT_EQ(budget.used(), 750);
    EXPECT_EQ(frozen.dropped(), 3);
    EXPECT_EQ(frozen.queuedBytes(), 350);
    EXPECT_TRUE(testsupport::hasLineWith(
        log.text(), {"WARN recording /rec/frozen.flv: what recordings hold in memory for their disks",
                     "this one holds the most", ": its oldest frames are dropped up to the next key frame, 3 frames "
                     "(300 bytes) now"}))
        << log.text();

    disk.open();
    frozen.closeAndWait();
    newcomer.startWriting();
    newcomer.closeAndWait();
    EXPECT_EQ(ran, (std::vector<std::string>{"header", "key 2", "frame 3", "new key"}));
    EXPECT_TRUE(log.contains("INFO recording /rec/frozen.flv: written again; 3 frames (300 bytes) were dropped"))
        << log.text();
    EXPECT_EQ(budget.used(), 0);
}

// A holder of the recordings' budget that takes what it is charged and drops nothing: a newcomer whose
// frame makes the recordings that hold the most pay.
class Newcomer : public RecordingHoldBudget::Holder {
public:
    using Holder::Holder;
    void take(int64_t bytes) { grow(bytes); }

protected:
    int64_t shed(const RecordingHoldBudget::Shedding&) override { return 0; }
};

// Where a recording's queue may wait with its jobs not started when the budget makes it drop them all.
enum class Place {
    kReadyLine,      // in line for a thread that another disk's job holds
    kHeldDisksLine,  // in the line of a file system whose share is held
    kHeldWriter,     // made held, not let start yet
    kWaitingWriter,  // behind an earlier writer of its name, whose job is held
    kPoolStops,      // in a held file system's line when the pool goes
};

// A recording's queue that drops every frame it has for the recordings' budget while it waits for a thread,
// wherever it waits, ends as after a job when its turn comes: nothing runs, nothing is left counted (of its
// file system, of the budget), whoever waits for its writes is told; and since no key frame is left to go on
// from, its file goes on only from the next one: an inter frame before it is dropped and counted with the
// drop.
TEST(DiskWriterPoolTest, AQueueThatDropsAllItHasForTheBudgetWhereverItWaitsEndsAsAfterAJobAndGoesOnFromAKeyFrame) {
    const std::pair<Place, const char*> places[] = {
        {Place::kReadyLine, "in line for a thread"},     {Place::kHeldDisksLine, "in a held disk's line"},
        {Place::kHeldWriter, "a held writer"},           {Place::kWaitingWriter, "behind an earlier writer"},
        {Place::kPoolStops, "in a held disk's line when the pool goes"},
    };
    for (const auto& [place, what] : places) {
        SCOPED_TRACE(what);
        testsupport::LogCapture log;
        RecordingHoldBudget budget(1000);
        // The line for a thread: one thread, whose job is not counted as held within the test, so that none is
        // started in its place. Else each file system runs one job at a time, so that the recording waits in its
        // line while the job before it is held.
        const bool oneThread = place == Place::kReadyLine;
        auto pool = std::make_unique<DiskWriterPool>(
            oneThread ? 1 : 2, "test-writers",
            oneThread ? DiskWriterPool::Growth{2, 600000} : DiskWriterPool::Growth{8, 300, 1},
            std::vector<std::string>{"/", "/mnt/a"});
        testsupport::StalledDiskWriters stalled("/mnt/frozen/");
        std::unique_ptr<DiskWriterPool::Writer> before;
        if (place != Place::kHeldWriter) {
            const std::string name = place == Place::kWaitingWriter ? "/mnt/frozen/rec.flv" : "/mnt/frozen/other";
            before = std::make_unique<DiskWriterPool::Writer>(*pool, Files::kRecording, name, 1 << 20);
            ASSERT_TRUE(before->submit([] {}));
        }
        if (place == Place::kHeldDisksLine || place == Place::kPoolStops) {
            ASSERT_TRUE(eventually([&] { return log.contains("the file system at /mnt/frozen does not answer"); }))
                << log.text();
        }
        const bool onFrozen = place != Place::kReadyLine && place != Place::kHeldWriter;
        DiskWriterPool::Writer recorder(*pool, Files::kRecording, onFrozen ? "/mnt/frozen/rec.flv" : "/mnt/a/rec.flv",
                                        1 << 20,
                                        place == Place::kHeldWriter ? kWhenLetGo : DiskWriterPool::Writer::Start::kAtOnce,
                                        &budget);
        std::mutex mutex;
        std::vector<std::string> ran;  // mutex
        auto record = [&](const std::string& frame) {
            return [&, frame] {
                std::lock_guard<std::mutex> lock(mutex);
                ran.push_back(frame);
            };
        };
        for (const Item item : {Item::kKeyFrame, Item::kOther, Item::kOther}) {
            ASSERT_TRUE(recorder.submit(record("before the drop"), 100, item));
        }
        if (place == Place::kReadyLine) {
            EXPECT_EQ(recorder.fileSystemLoad().ready, 1);
        }
        if (place == Place::kHeldDisksLine || place == Place::kPoolStops) {
            EXPECT_EQ(recorder.fileSystemLoad(), (DiskWriterPool::FileSystemLoad{1, 0, 1, 1}));
        }

        auto newcomer = std::make_shared<Newcomer>(budget, RecordingHoldBudget::kServersOwn);
        newcomer->take(1000);
        EXPECT_EQ(recorder.queuedBytes(), 0);
        EXPECT_EQ(recorder.dropped(), 3);
        newcomer.reset();
        EXPECT_EQ(budget.used(), 0);

        if (place == Place::kPoolStops) {
            recorder.close();
            // The pool's end runs what waits in the held disk's line, then waits for the held job.
            std::thread stop([&pool] { pool.reset(); });
            EXPECT_TRUE(eventually([&] { return !recorder.busy(); }));
            stalled.release();
            stop.join();
            EXPECT_TRUE(log.contains("INFO recording /mnt/frozen/rec.flv: written again; 3 frames (300 bytes) were "
                                     "dropped"))
                << log.text();
            EXPECT_TRUE(ran.empty());
            EXPECT_FALSE(log.contains("a job ended on an")) << log.text();
            continue;
        }
        if (place == Place::kHeldWriter) {
            recorder.startWriting();
        } else {
            stalled.release();
        }
        ASSERT_TRUE(eventually([&] { return !recorder.busy(); }));
        EXPECT_TRUE(eventually([&] { return recorder.fileSystemLoad() == DiskWriterPool::FileSystemLoad{}; }))
            << recorder.fileSystemLoad().running << " running, " << recorder.fileSystemLoad().ready << " ready, "
            << recorder.fileSystemLoad().held << " held, " << recorder.fileSystemLoad().waiting << " waiting";
        EXPECT_EQ(budget.used(), 0);

        EXPECT_FALSE(recorder.submit(record("inter frame after the drop"), 100, Item::kOther));
        EXPECT_EQ(budget.used(), 0) << "a frame refused is not charged";
        EXPECT_TRUE(recorder.submit(record("key frame"), 100, Item::kKeyFrame));
        EXPECT_TRUE(recorder.submit(record("inter frame"), 100, Item::kOther));
        recorder.closeAndWait();
        EXPECT_EQ(ran, (std::vector<std::string>{"key frame", "inter frame"}));
        EXPECT_EQ(budget.used(), 0);
        EXPECT_TRUE(log.contains(": written again; 4 frames (400 bytes) were dropped")) << log.text();
        EXPECT_FALSE(log.contains("a job ended on an")) << log.text();
    }
}

// A recording's queue that holds nothing but what its file needs (a header, decoder configurations) behind the
// frame being written has nothing to drop for the budget: it is passed over, and what it holds is written
// whole once its disk answers.
TEST(DiskWriterPoolTest, ARecordingQueueHoldingOnlyWhatItsFileNeedsIsPassedOverByTheBudgetAndWritesItAll) {
    testsupport::LogCapture log;
    RecordingHoldBudget budget(1000);
    DiskWriterPool pool(1, "test-writers");
    Gate disk;
    std::vector<std::string> ran;
    auto record = [&ran](const std::string& what) { return [&ran, what] { ran.push_back(what); }; };
    DiskWriterPool::Writer recorder(pool, Files::kRecording, "/rec/a.flv", 1 << 20,
                                    DiskWriterPool::Writer::Start::kAtOnce, &budget);
    ASSERT_TRUE(recorder.submit([&] { disk.pass(); }, 100, Item::kKeyFrame));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    ASSERT_TRUE(recorder.submit(record("header"), 200, Item::kKept));
    ASSERT_TRUE(recorder.submit(record("configuration"), 200, Item::kKept));

    auto newcomer = std::make_shared<Newcomer>(budget, RecordingHoldBudget::kServersOwn);
    newcomer->take(1000);
    EXPECT_EQ(recorder.dropped(), 0);
    EXPECT_EQ(recorder.queuedBytes(), 500);
    newcomer.reset();
    disk.open();
    recorder.closeAndWait();
    EXPECT_EQ(ran, (std::vector<std::string>{"header", "configuration"}));
    EXPECT_EQ(budget.used(), 0);
    EXPECT_FALSE(log.contains("a job ended on an")) << log.text();
}

// A file system that stops answering says, when it answers again, how long it held: from the start of its
// oldest held job, a write or a call, not from when its share was seen held (a held time or more later).
TEST(DiskWriterPoolTest, AHeldDiskSaysItAnswersAgainAfterTheTimeSinceItsOldestHeldJobBegan) {
    constexpr int64_t kHeldAfterMs = 1000;
    for (const bool callFirst : {false, true}) {
        SCOPED_TRACE(callFirst ? "a call held first" : "a write held first");
        testsupport::LogCapture log;
        DiskWriterPool pool(2, "test-writers", DiskWriterPool::Growth{8, kHeldAfterMs, 2}, {"/"});
        testsupport::StalledDiskWriters stalled("/mnt/frozen/");
        DiskWriterPool::Writer writer(pool, Files::kRecording, "/mnt/frozen/a.flv", 1 << 20);
        const auto write = [&] { ASSERT_TRUE(writer.submit([] {})); };
        const auto call = [&] { ASSERT_TRUE(pool.runCall("/mnt/frozen/b", [] {})); };
        const std::string firstFiles = callFirst ? "a job on /mnt/frozen/b " : "a job on recording /mnt/frozen/a.flv ";
        callFirst ? call() : write();
        ASSERT_TRUE(eventually([&] { return log.contains(firstFiles + "has not returned"); })) << log.text();
        // It began at least the held time before its line.
        const int64_t firstSeenHeldMs = platform::realMonotonicMs();
        callFirst ? write() : call();
        ASSERT_TRUE(eventually([&] { return log.contains("the file system at /mnt/frozen does not answer"); }))
            << log.text();
        const int64_t releasedMs = platform::realMonotonicMs();
        stalled.release();
        const std::string answers = "test-writers: the file system at /mnt/frozen answers again after ";
        ASSERT_TRUE(eventually([&] { return log.contains(answers); })) << log.text();
        const std::string text = log.text();
        const long long heldMs = std::atoll(text.c_str() + text.find(answers) + answers.size());
        EXPECT_GE(heldMs, releasedMs - firstSeenHeldMs + kHeldAfterMs) << text;
        EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    }
}

// A call is a job of its own, named by what it touches: it follows no writer of that name, a held one holds
// only its thread (the pool grows in its place), its line names the file without saying more than is known
// (the job may yet return), and its return says how long it took.
TEST(DiskWriterPoolTest, ACallRunsBesideWritersOfItsNameAndAHeldOneIsNamedAndHoldsOnlyItsThread) {
    testsupport::LogCapture log;
    DiskWriterPool pool(1, "test-calls", DiskWriterPool::Growth{5, 300});
    Gate disk;
    DiskWriterPool::Writer writer(pool, Files::kRecording, "/data/live/a.flv", 1 << 20);
    ASSERT_TRUE(writer.submit([&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    std::atomic<int> calls{0};
    ASSERT_TRUE(pool.runCall("/data/live/a.flv", [&] { ++calls; }));
    EXPECT_TRUE(eventually([&] { return calls == 1; })) << "the call waited behind the writer of its name";
    ASSERT_TRUE(pool.runCall("/data/held", [&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 2; }));
    EXPECT_TRUE(eventually([&] {
        return log.contains("test-calls: a job on /data/held has not returned within 300 ms; its thread counts as "
                            "held");
    })) << log.text();
    EXPECT_FALSE(log.contains("does not answer")) << log.text();
    ASSERT_TRUE(pool.runCall("/data/healthy", [&] { ++calls; }));
    EXPECT_TRUE(eventually([&] { return calls == 2; })) << "no thread was started in the place of the held ones";
    EXPECT_EQ(DiskWriterPool::describe(Files::kCall, "/data/held"), "/data/held");
    // The stop's wait names it beside the held writer.
    EXPECT_EQ(pool.waitUntilWritten(std::chrono::milliseconds(0)),
              (std::vector<DiskWriterPool::Unwritten>{{"/data/live/a.flv", Files::kRecording, 1, 0},
                                                      {"/data/held", Files::kCall, 1, 0}}));
    disk.open();
    EXPECT_TRUE(eventually([&] { return log.contains("test-calls: the job on /data/held returned after "); }))
        << log.text();
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
}

// One file system that does not answer holds its share of the threads and no more: its further jobs (calls
// and a writer's) wait in its own line without a thread, the jobs of another file system run at once on
// the rest of the pool, two lines say when it stops answering (naming it and its held files) and when it
// answers again, and then its line runs, a writer's jobs in their order.
TEST(DiskWriterPoolTest, AFileSystemThatDoesNotAnswerHoldsOnlyItsShareAndItsLineRunsWhenItAnswers) {
    testsupport::LogCapture log;
    DiskWriterPool pool(2, "test-calls", DiskWriterPool::Growth{12, 300, 2}, {"/", "/mnt/frozen", "/mnt/healthy"});
    Gate disk;
    std::atomic<int> frozenRan{0};
    for (int n = 0; n < 8; ++n) {
        ASSERT_TRUE(pool.runCall("/mnt/frozen/live/ch" + std::to_string(n), [&] {
            disk.pass();
            ++frozenRan;
        }));
    }
    std::mutex mutex;
    std::vector<int> written;
    DiskWriterPool::Writer frozenWriter(pool, Files::kRecording, "/mnt/frozen/rec/a.flv", 1 << 20);
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(frozenWriter.submit([&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(n);
        }));
    }
    const std::string silent = "test-calls: the file system at /mnt/frozen does not answer: 2 jobs on it have not "
                               "returned within 300 ms (/mnt/frozen/live/ch";
    ASSERT_TRUE(eventually([&] { return log.contains(silent); })) << log.text();

    // Another file system's calls and writer run at once, however many, on threads started for them.
    std::atomic<int> healthyRan{0};
    DiskWriterPool::Writer healthyWriter(pool, Files::kRecording, "/mnt/healthy/rec/b.flv", 1 << 20);
    for (int n = 0; n < 20; ++n) {
        ASSERT_TRUE(pool.runCall("/mnt/healthy/vod/f" + std::to_string(n), [&] { ++healthyRan; }));
        ASSERT_TRUE(healthyWriter.submit([&] { ++healthyRan; }));
    }
    ASSERT_TRUE(eventually([&] { return healthyRan == 40; })) << "they waited behind the frozen file system";
    // Still held: only its share of the threads was ever given to it.
    EXPECT_EQ(disk.arrivals(), 2);
    EXPECT_LE(pool.threadCount(), 4) << "threads were started for jobs that wait for their disk";
    EXPECT_EQ(pool.waitUntilWritten(std::chrono::milliseconds(0)).size(), 9u) << "8 calls and the writer wait";
    std::string text = log.text();
    EXPECT_EQ(text.find(silent), text.rfind(silent)) << "said once";
    EXPECT_EQ(text.find("/mnt/healthy"), std::string::npos) << text;

    disk.open();
    ASSERT_TRUE(eventually([&] { return frozenRan == 8; }));
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(written, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(eventually([&] {
        return log.contains("test-calls: the file system at /mnt/frozen answers again after ");
    })) << log.text();
    text = log.text();
    EXPECT_EQ(text.find("answers again"), text.rfind("answers again")) << "said once";
}

// A call its client waits for is given up once it has waited its time in the line of a file system that
// does not take it up: it never runs, what it holds is let go of, and its caller is told instead; one line
// names the file system for all of them. A call that may not be given up, and one of a healthy file
// system, run as before.
TEST(DiskWriterPoolTest, ACallThatWaitsPastItsTimeInAHeldFileSystemsLineIsGivenUpAndNeverRuns) {
    testsupport::LogCapture log;
    DiskWriterPool pool(2, "test-calls", DiskWriterPool::Growth{12, 300, 2, 60000, 600},
                        {"/", "/mnt/frozen", "/mnt/healthy"});
    Gate disk;
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(pool.runCall("/mnt/frozen/held" + std::to_string(n), [&] { disk.pass(); }));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 2; }));
    std::atomic<int> ran{0};
    std::atomic<int> gaveUp{0};
    std::atomic<int> givenUpDone{0};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheCalls = held;
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(pool.runCallOrGiveUp(waitedCall(
            "/mnt/frozen/vod/f" + std::to_string(n), [&ran, held] { ++ran; }, [&gaveUp] { ++gaveUp; },
            [&givenUpDone](bool givenUp) { givenUpDone += givenUp ? 1 : 100; })));
    }
    held.reset();
    std::atomic<bool> waitedRan{false};
    ASSERT_TRUE(pool.runCall("/mnt/frozen/upload", [&] { waitedRan = true; }));
    std::atomic<bool> healthyRan{false};
    std::atomic<int> healthyAnswers{0};
    ASSERT_TRUE(pool.runCallOrGiveUp(waitedCall(
        "/mnt/healthy/vod/f", [&] { healthyRan = true; }, [&gaveUp] { ++gaveUp; },
        [&](bool givenUp) { healthyAnswers += givenUp ? 100 : 1; })));
    EXPECT_TRUE(eventually([&] { return healthyAnswers == 1; })) << "answered once, after its job";
    EXPECT_TRUE(healthyRan);

    ASSERT_TRUE(eventually([&] { return gaveUp == 3; })) << log.text();
    EXPECT_TRUE(heldByTheCalls.expired()) << "what the given-up calls held is let go of";
    EXPECT_EQ(pool.waitUntilWritten(std::chrono::milliseconds(0)).size(), 3u) << "the two held and the upload";
    const std::vector<std::string> lines = testsupport::linesWith(log.text(), {"has not taken up a call on"});
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("test-calls: the file system at /mnt/frozen has not taken up a call on /mnt/frozen/vod/f0 "
                            "within 600 ms"),
              std::string::npos)
        << lines[0];

    disk.open();
    EXPECT_TRUE(eventually([&] { return waitedRan.load(); })) << "the call that may not be given up waited and ran";
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(gaveUp, 3);
    EXPECT_EQ(givenUpDone, 3) << "each told once that it was given up, never answered";
}

// A call its client waits for that runs on a file system that stops answering (a file that opens, and then
// its side file's write hangs) is given up once it has not returned in its time: its client is told once,
// while the call keeps its thread, its place in the file system's share and what its job holds until the
// disk lets it return; its answer is dropped then. One line names the file system, also for a call given
// up in its line after it, and the held line says what the call does.
TEST(DiskWriterPoolTest, ARunningCallPastItsTimeIsGivenUpOnceAndKeepsItsPlaceUntilItReturns) {
    testsupport::LogCapture log;
    // A share of one: a call that waits runs only in the place of the given-up one.
    DiskWriterPool pool(2, "test-calls", DiskWriterPool::Growth{12, 300, 1, 60000, 600}, {"/", "/mnt/frozen"});
    Gate disk;
    EventLog events;
    const auto note = [&](const std::string& event) { events.note(event); };
    const auto seen = [&] { return events.seen(); };
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheCall = held;
    ASSERT_TRUE(pool.runCallOrGiveUp(waitedCall(
        "/mnt/frozen/vod/a.mp4",
        [&, held] {
            note("job");
            disk.pass();
        },
        [&] { note("gave up"); }, [&](bool givenUp) { note(givenUp ? "done, given up" : "answered"); },
        "building its index")));
    held.reset();
    std::atomic<bool> lineRan{false};
    ASSERT_TRUE(pool.runCall("/mnt/frozen/line", [&] { lineRan = true; }));

    ASSERT_TRUE(eventually([&] { return seen().size() == 2; })) << log.text();
    EXPECT_EQ(seen(), (std::vector<std::string>{"job", "gave up"}));
    EXPECT_TRUE(log.contains("a job on /mnt/frozen/vod/a.mp4 (building its index) has not returned")) << log.text();
    // A later call of the file system, given up in its line: the periodic steps have looked at the running
    // call again meanwhile.
    std::atomic<int> laterGaveUp{0};
    ASSERT_TRUE(pool.runCallOrGiveUp(waitedCall("/mnt/frozen/vod/b.mp4", [] {}, [&] { ++laterGaveUp; })));
    ASSERT_TRUE(eventually([&] { return laterGaveUp == 1; })) << log.text();
    EXPECT_EQ(seen(), (std::vector<std::string>{"job", "gave up"})) << "given up once, and not answered";
    EXPECT_FALSE(heldByTheCall.expired()) << "the running job let go of what it holds";
    EXPECT_FALSE(lineRan) << "the given-up call's place was taken before it returned";
    const std::vector<DiskWriterPool::Unwritten> left = pool.waitUntilWritten(std::chrono::milliseconds(0));
    const auto isTheCall = [](const DiskWriterPool::Unwritten& call) {
        return call.name.find("/mnt/frozen/vod/a.mp4") == 0;
    };
    EXPECT_NE(std::find_if(left.begin(), left.end(), isTheCall), left.end())
        << "the given-up call is not counted as running";
    const std::vector<std::string> lines =
        testsupport::linesWith(log.text(), {"test-calls: the file system at /mnt/frozen has not"});
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find("has not answered a call on /mnt/frozen/vod/a.mp4 (building its index) within 600 ms: its "
                            "client is told the file cannot be read now"),
              std::string::npos)
        << lines[0];

    disk.open();
    ASSERT_TRUE(eventually([&] { return seen().size() == 3; })) << log.text();
    EXPECT_EQ(seen(), (std::vector<std::string>{"job", "gave up", "done, given up"}));
    EXPECT_TRUE(eventually([&] { return lineRan.load(); }));
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_TRUE(heldByTheCall.expired());
    EXPECT_EQ(seen().size(), 3u) << "its late answer was given";
}

// A client that no longer waits for its call (a player that asked for another file) withdraws it: a call
// in the line of a file system that does not answer leaves it at once, is told so on the withdrawing thread,
// lets go of what its job holds, and neither runs nor is given up later. A call that has begun goes its way,
// and so does one that may not be given up, whose answer follows its job.
TEST(DiskWriterPoolTest, AWithdrawnCallLeavesItsLineAtOnceAndNeverRunsNorIsGivenUp) {
    testsupport::LogCapture log;
    // A share of one, and a give-up time no test reaches.
    DiskWriterPool pool(2, "test-calls", DiskWriterPool::Growth{12, 300, 1, 60000, 600000}, {"/", "/mnt/frozen"});
    Gate disk;
    EventLog answers;
    const auto answer = [&answers](const std::string& call) {
        return [&answers, call](bool givenUp) { answers.note(call + (givenUp ? " given up" : " answered")); };
    };
    const auto told = [&answers] { return answers.seen(); };
    std::atomic<int> gaveUp{0};
    DiskWriterPool::CallPlace running;
    ASSERT_TRUE(pool.runCallOrGiveUp(
        waitedCall("/mnt/frozen/vod/a.mp4", [&] { disk.pass(); }, [&] { ++gaveUp; }, answer("a")), &running));
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheCall = held;
    DiskWriterPool::CallPlace waiting;
    ASSERT_TRUE(pool.runCallOrGiveUp(
        waitedCall("/mnt/frozen/vod/b.mp4", [&ran, held] { ++ran; }, [&] { ++gaveUp; }, answer("b")), &waiting));
    held.reset();
    std::atomic<bool> uploaded{false};
    DiskWriterPool::CallPlace upload;
    ASSERT_TRUE(pool.runCallOrGiveUp(waitedCall("/mnt/frozen/upload", [&] { uploaded = true; }, nullptr), &upload));
    EXPECT_EQ(pool.waitUntilWritten(std::chrono::milliseconds(0)).size(), 3u);

    EXPECT_FALSE(pool.withdrawCall(running)) << "a call that has begun goes its way";
    EXPECT_FALSE(pool.withdrawCall(upload)) << "a call that may not be given up";
    EXPECT_TRUE(pool.withdrawCall(waiting));
    EXPECT_EQ(told(), std::vector<std::string>{"b given up"}) << "told before the withdrawal returned";
    EXPECT_TRUE(heldByTheCall.expired()) << "what the withdrawn call held is let go of at once";
    EXPECT_EQ(pool.waitUntilWritten(std::chrono::milliseconds(0)).size(), 2u) << "the running call and the upload";
    EXPECT_FALSE(pool.withdrawCall(waiting)) << "withdrawn once";

    disk.open();
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_TRUE(uploaded);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(gaveUp, 0);
    EXPECT_EQ(told(), (std::vector<std::string>{"b given up", "a answered"}));
    EXPECT_FALSE(pool.withdrawCall(running)) << "a call that has returned";
    EXPECT_FALSE(log.contains("has not taken up a call")) << log.text();
}

// A file system whose first held job is seen alone (its other job began a check later, as on a loaded
// machine) already has its share running: a job of it that comes meanwhile waits in its own line, also
// once the other is seen held, rather than take a thread started in the held one's place.
TEST(DiskWriterPoolTest, AFileSystemWithAJobHeldAndItsShareRunningStartsNoMoreOfItsJobs) {
    testsupport::LogCapture log;
    DiskWriterPool pool(2, "test-calls", DiskWriterPool::Growth{12, 300, 2}, {"/", "/mnt/frozen"});
    Gate disk;
    std::atomic<int> ran{0};
    auto call = [&](int n) {
        ASSERT_TRUE(pool.runCall("/mnt/frozen/f" + std::to_string(n), [&] {
            disk.pass();
            ++ran;
        }));
    };
    call(0);
    ASSERT_TRUE(eventually([&] { return log.contains("a job on /mnt/frozen/f0 has not returned"); })) << log.text();
    call(1);
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 2; }));
    call(2);
    ASSERT_TRUE(eventually([&] { return log.contains("the file system at /mnt/frozen does not answer"); })) << log.text();
    EXPECT_EQ(disk.arrivals(), 2) << "a third job of the file system took a thread";
    disk.open();
    EXPECT_TRUE(eventually([&] { return ran == 3; }));
}

// A disk that is busy but answers runs its share of jobs side by side (here, jobs that each wait for all the
// others, which a smaller share would never let end) and no more: a further job waits for one to end, and
// nothing says the disk does not answer.
TEST(DiskWriterPoolTest, ABusyDiskThatAnswersRunsItsShareSideBySide) {
    testsupport::LogCapture log;
    DiskWriterPool pool(4, "test-calls", DiskWriterPool::Growth{8, 60000, 4}, {"/", "/mnt/busy"});
    std::mutex mutex;
    std::condition_variable allIn;
    int came = 0;
    int inside = 0;
    int most = 0;
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(pool.runCall("/mnt/busy/f" + std::to_string(n), [&, n] {
            std::unique_lock<std::mutex> lock(mutex);
            ++came;
            most = std::max(most, ++inside);
            allIn.notify_all();
            if (n < 4) allIn.wait_for(lock, std::chrono::seconds(60), [&] { return came >= 4; });
            --inside;
        }));
    }
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(came, 5);
    EXPECT_EQ(most, 4);
    EXPECT_FALSE(log.contains("does not answer")) << log.text();
}

// A recording beside a file system that holds its share writes on the threads the base keeps, with nothing
// dropped; a recording on the held disk says its disk does not keep up.
TEST(DiskWriterPoolTest, ARecordingBesideAHeldDiskIsNotDroppedAndOneOnItSaysItsDiskDoesNotKeepUp) {
    testsupport::LogCapture log;
    DiskWriterPool pool(1, "test-writers", DiskWriterPool::Growth{2, 200}, {"/", "/mnt/frozen", "/mnt/healthy"});
    Gate disk;
    std::vector<std::unique_ptr<DiskWriterPool::Writer>> frozen;
    for (int n = 0; n < 2; ++n) {
        frozen.push_back(std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording,
                                                                  "/mnt/frozen/" + std::to_string(n) + ".flv", 100));
        ASSERT_TRUE(frozen.back()->submit([&] { disk.pass(); }));
    }
    ASSERT_TRUE(eventually([&] { return log.contains("(1 of 1 threads held)"); })) << log.text();

    DiskWriterPool::Writer healthy(pool, Files::kRecording, "/mnt/healthy/live.flv", 100);
    std::atomic<int> written{0};
    for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(healthy.submit([&] { ++written; }, 60, Item::kKeyFrame));
        ASSERT_TRUE(eventually([&] { return written == n + 1; }));
    }
    EXPECT_EQ(healthy.dropped(), 0);
    EXPECT_EQ(disk.arrivals(), 1) << "the bound of the held file systems is one thread";
    // The frozen recordings' own queues: their disk is the one that does not keep up.
    EXPECT_TRUE(frozen[0]->submit([] {}, 60, Item::kKeyFrame));
    EXPECT_FALSE(frozen[0]->submit([] {}, 60, Item::kOther));
    EXPECT_TRUE(log.contains("recording /mnt/frozen/0.flv: the disk does not keep up (60 bytes wait)")) << log.text();
    EXPECT_FALSE(log.contains("/mnt/healthy")) << log.text();
    disk.open();
    EXPECT_TRUE(pool.waitUntilWritten(std::chrono::seconds(60)).empty());
}

// At the exit of the process the pool (a static, like the shared one) runs the jobs still queued, then
// its threads end; a writer that outlives it finds nothing left to wait for.
TEST(DiskWriterPoolDeathTest, AtTheExitOfTheProcessTheQueuedJobsRunBeforeThePoolsThreadsEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static Gate disk;
            static std::unique_ptr<DiskWriterPool::Writer> writer;
            static DiskWriterPool pool(1, "exit-writers");
            writer = std::make_unique<DiskWriterPool::Writer>(pool, Files::kRecording, "exit", 1 << 20);
            if (!writer->submit([] { disk.pass(); })) std::_Exit(3);
            for (int i = 1; i <= 5; ++i) {
                if (!writer->submit([i] { std::fprintf(stderr, "job %d\n", i); })) std::_Exit(3);
            }
            while (disk.arrivals() == 0) std::this_thread::yield();
            // Registered after the pool was made, so it runs before the pool's destructor: the jobs are
            // still queued when the pool goes.
            std::atexit([] { disk.open(); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "job 1\njob 2\njob 3\njob 4\njob 5\n");
}

}  // namespace
