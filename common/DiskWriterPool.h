#pragma once

#include "common/MountTable.h"
#include "common/PacedTaskPool.h"
#include "common/RecordingHoldBudget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The threads that touch the disk for the whole process: `shared()` writes recordings, time-shift files and HLS
// files, and `calls()` makes every other file-system call of the threads that serve clients and streams (folders
// made, paths checked, files opened and read, the record index edited), so that the event loops, the stream tasks
// and the paced tasks never wait on a disk. However many channels record or files play, the process has the
// pools' threads and no more than their bound.
//
// Each file writer (one recording, one channel's time-shift files, one HLS folder) is a Writer: a serial queue of jobs
// on the pool. Its jobs run in the order queued, one at a time, never two at once; the jobs of different
// writers run side by side on as many threads as the pool has. A writer takes turns with the others one
// job at a time, so a busy one does not starve the rest, and a writer with nothing queued holds no
// thread.
//
// A disk that stalls (a hung network mount, a dead USB disk) holds up the writer whose job waits on it
// and that job's thread, not the others: a job that has not returned within the pool's held time counts
// its thread as held, and while work waits for a thread, the pool starts another in its place, so that
// the writers on healthy disks keep as many threads as the pool started with (its base). Whoever hands
// out work checks for held threads, and so does a periodic step on the paced tasks' timer, so that no
// thread of the pool sleeps for it. The same step ends a thread past the base that has waited for work
// for the pool's idle time, so that the pool goes back to its base once the disks answer; none ever
// waits on a timer. Work goes to the thread that waited least (each waits on a wake-up of its own), so
// that light work that never stops (a recording's frames) keeps the same few threads busy and those past
// them wait long enough to end.
//
// A writer that goes away (or is closed) leaves the jobs it queued to the pool, which runs them; nobody
// waits for them unless it asks to (closeAndWait). A writer made while an earlier one of the same name
// still has jobs (the next publication of a channel writing the same folder) starts its jobs only after
// those, holding no thread meanwhile, so two writers of one file or folder never write side by side.
// A writer may also be made held: it queues its jobs and runs none until its owner lets it start
// (a recording whose file an earlier recorder still closes), and a later writer of its name waits
// behind it.
//
// A writer's queue is bounded in bytes. While the disk does not keep up, what would pass the bound is
// dropped, and then every item up to the next one the file can go on from (a video key frame) that fits;
// items the rest of the file needs (file headers, decoder configurations) are always queued. An item
// always fits a queue that holds nothing, however large it is. The same holds while a held writer waits
// to start. One line is logged when such an episode starts and one, with how much was dropped, when it
// ends: when an item is queued again, or when the writer is closed first. The lines say what the writer
// writes (a recording, HLS segments, ...) and why its items are dropped.
//
// A recording's writer is also charged, item by item, to the recordings' budget of all they hold
// (RecordingHoldBudget) from its queueing to the end of its job. Told to drop for that budget, it drops its
// oldest items that have not started, but those the rest of the file needs, up to one the file can go on
// from; when none is left, it takes nothing but what the file needs until one comes. One line says so when
// it first drops and one, with how much it dropped, once it has written all that waited. A queue left with
// no job so, while it waits for a thread, ends as after a job when its turn comes.
//
// The destructor runs the jobs still queued, then joins the threads.
//
// The threads are shared by file system: every job is known by the file system of the file or folder it
// names (the device mounted at the longest mount point the name starts with, so the bind mounts of one
// device are one file system; a folder the settings name counts by its real path, see ResolvedFolders, and
// a link below it under the file system of the link's own path). No more than a file system's share of its
// jobs run at once, from its first job on, whether or not one has been seen held: its further jobs wait in
// a line of its own and take no thread, so that a disk that stops answering holds its share and no more.
// The share is the base: a busy disk that answers runs as many jobs side by side as the pool would give
// it alone. The file systems with a job held run, all together, no more than the pool's bound less its
// base; past that their further jobs wait too (one line says so), and the base stays for the file systems
// with nothing held, however many hang. Once a file system has its whole share held, one line names it and
// its held files; when its held jobs have returned (a line says it answers again, and how long since the
// oldest of them started), its line goes on. The mount table is read when the pool starts and again, on
// the periodic step, when the kernel says it changed.
//
// A call (runCall) is a job of its own, named by the file or folder it touches: it runs as soon as a thread
// is free, in no order with writers or other calls of the same name; a held call holds only its thread, and
// the log lines name its file or folder.
//
// A call a client waits for (runCallOrGiveUp: a file a request or a play opens) is given up when it has
// waited for giveUpMs() without returning, either in its file system's line without starting, or running
// on a file system that does not answer (its job held): its caller answers the client that the file cannot
// be read now instead of leaving it waiting for a disk that does not answer. A call still in the line is
// taken out of it and never runs; one that runs keeps its thread, its place in the file system's share and
// what its job holds until it returns, and what it found is dropped then. Whether the call's own answer or
// its give-up reaches the client is decided once, under the pool's lock. One line a file system says so,
// until it answers again.
//
// Threads: a Writer's submit, close and closeAndWait, and runCall, from any thread; closeAndWait never from an
// event loop nor from a job of a writer of the same name.
class DiskWriterPool {
    // A writer's or a call's jobs (common/DiskWriterPoolQueue.h).
    struct Queue;

public:
    using Job = std::function<void()>;

    // What a writer writes, for the words of its log lines.
    enum class Files {
        kRecording,    // one recorded file: "recording <file>", items are frames
        kHlsSegments,  // one stream's HLS folder: "HLS segments in <folder>", items are segment files
        kTimeShift,    // one channel's time-shift files: "time-shift files in <folder>", items are frames
        kDelayBuffer,  // a delayed channel's buffer files: "buffer files in <folder>"
        kCall,         // a call (runCall) on a file or folder: "<file or folder>"
    };
    // Why a writer's items are dropped.
    enum class DropCause {
        kDiskSlow,     // its queue would pass its bound
        kDiskRefused,  // the disk refused a write (ENOSPC, EIO, EDQUOT...): the writer's job drops the rest
        kHeld,         // its queue would pass its bound while the writer is held
        kThreadsHeld,  // its queue would pass its bound while it waits for threads other file systems hold
    };

    // How a pool grows past held threads.
    struct Growth {
        // The bound of threads: the file systems with a job held run no more than this less the base.
        int maxThreads = 0;
        int64_t heldAfterMs = 0;    // a job that has run this long holds its thread
        int fileSystemShare = 4;    // the jobs of one file system that run at once
        int64_t idleEndMs = 60000;  // a thread past the base that waits this long for work ends
        int64_t giveUpMs = 10000;   // a call that may be given up (runCallOrGiveUp) waits this long at most
    };

    // `threads` threads named `name` (at most 15 characters show), so that a thread list tells the
    // pools apart. The first form never grows.
    DiskWriterPool(int threads, const char* name);
    DiskWriterPool(int threads, const char* name, Growth growth);
    // For tests: with a mount table of its own (the mount points, each its own device, or the table), never
    // read again.
    DiskWriterPool(int threads, const char* name, Growth growth, std::vector<std::string> mountPoints);
    DiskWriterPool(int threads, const char* name, Growth growth, std::unique_ptr<WatchedMountTable> mounts);
    ~DiskWriterPool();
    DiskWriterPool(const DiskWriterPool&) = delete;
    DiskWriterPool& operator=(const DiskWriterPool&) = delete;

    // The pool of the recordings, the time-shift files and the HLS files, started on first use: four
    // threads, and up to 28 more for jobs that have not returned within 2 s, four of a file system at once;
    // one started so ends after a minute without work (ZELK_TEST_DISK_THREAD_IDLE_MS). Kept for the
    // process (see PacedTaskPool::shared).
    static DiskWriterPool& shared();
    // The pool of the other file-system calls (see the class comment), started on first use, grown as
    // shared(). Kept for the process.
    static DiskWriterPool& calls();

    // Runs `job` on the pool as soon as a thread is free. `name` is the file or folder it touches, for the
    // log lines of a call that does not return and for the test hook. False, with the job dropped unrun,
    // when the pool has no thread.
    [[nodiscard]] bool runCall(std::string name, Job job);
    // A call a client waits for (runCallOrGiveUp).
    struct WaitedCall {
        std::string name;  // the file or folder it touches, as runCall's
        // What it does there, when a look at the file would not say it, for the log lines of a call that
        // does not return ("" says nothing more).
        std::string doing;
        Job job;
        // Runs once the job has returned, on its thread, with false: the call's answer. With true when the
        // call was given up instead: `gaveUp` has answered the client, and what the job found is dropped;
        // then on the thread that returned last of the job and `gaveUp` (at once after `gaveUp` for a call
        // that never ran).
        std::function<void(bool givenUp)> done;
        // Answers the client in the call's place, on the periodic step's thread (the paced tasks'), where it
        // must not block.
        Job gaveUp;
    };
    // Where a call a client waits for stands (runCallOrGiveUp), for withdrawCall.
    using CallPlace = std::weak_ptr<Queue>;
    // runCall for a call a client waits for, given up after giveUpMs() (see the class comment): exactly one
    // of done(false) and `gaveUp` runs, unless the call is withdrawn. A call given up before it started never
    // runs (what its job holds is let go of); one given up while it runs keeps its thread until it returns.
    // The pools that do not grow keep no lines and never give up. `place`, when given, is set before the
    // call can start. False, with nothing run, when the pool has no thread.
    [[nodiscard]] bool runCallOrGiveUp(WaitedCall call, CallPlace* place = nullptr);
    // The client no longer waits for the call (a player that asked for another file): a call with a `gaveUp`
    // that still waits in its file system's line is taken out of it, so that a client asking again and again
    // while its disk does not answer leaves one call there, not one a request. Neither its job nor `gaveUp`
    // runs; done(true) runs on this thread before this returns true. False for a call that has started (it
    // goes its way), been given up or returned, or waits for no file system's line.
    bool withdrawCall(const CallPlace& place);
    // How long such a call may wait (Growth::giveUpMs): for shared() and calls(), 10 s, long past any wait
    // in the line of a disk that answers, or any file a disk that answers opens (ZELK_TEST_DISK_GIVE_UP_MS).
    int64_t giveUpMs() const { return m_growth.giveUpMs; }

    // The threads running, held ones included.
    int threadCount() const { return m_threadCount.load(); }

    // Whether files of the device (st_dev) are on a file system whose reads may ask a server, as the
    // pool's mount table says (WatchedMountTable::asksAServer).
    bool asksAServer(dev_t device) const { return m_mounts->asksAServer(device); }
    // Whether this thread is a disk thread (of any pool), which may wait for a disk.
    static bool onDiskThread();

    // A writer that still had work when waitUntilWritten returned, and what it had queued.
    struct Unwritten {
        std::string name;
        Files files = Files::kRecording;
        int64_t jobs = 0;   // queued or running
        int64_t bytes = 0;  // of those jobs
        bool operator==(const Unwritten& other) const {
            return name == other.name && files == other.files && jobs == other.jobs && bytes == other.bytes;
        }
    };
    // What the pool counts of one file system's jobs (see the shares in the class comment); all 0 once it has
    // none, when the pool forgets it.
    struct FileSystemLoad {
        int running = 0;  // jobs running, held ones included
        int ready = 0;    // its queues in line for a thread
        int held = 0;     // of those running, held
        int waiting = 0;  // its queues in its own line
        bool operator==(const FileSystemLoad& other) const {
            return running == other.running && ready == other.ready && held == other.held && waiting == other.waiting;
        }
    };

    // Returns once no writer has a job queued or running, nor any call, or once `limit` has passed: then
    // with the writers that still have (each name once) and the calls not returned (each name once, with
    // their number as jobs). For the process's stop, which must keep its bound on a disk that does not
    // answer.
    std::vector<Unwritten> waitUntilWritten(std::chrono::milliseconds limit);

    // "recording <name>", "HLS segments in <name>", ...: how log lines name a writer's files.
    static std::string describe(Files files, const std::string& name);

    // Test hook, for the tests of the programs: every job of a writer whose name contains `part` waits
    // before it runs, holding its thread as a write that the disk does not finish would, until
    // releaseStalledWriters, or, with `eachMs` above 0, for that long at most, as a disk that is slow to
    // answer each write would. A program takes `part` from its environment variable
    // ZELK_TEST_STALLED_WRITES and `eachMs` from ZELK_TEST_STALLED_WRITES_MS when the shared pool starts
    // (and is never released); with ZELK_TEST_STALLED_WRITES_SIGNAL=1 as well, the part holds only from a
    // SIGUSR2 to the next one (and again from the one after). One part at a time. While a part is set, the
    // files and folders under it count as a file system of their own, as a disk that does not answer
    // would be (see the shares above).
    static void stallWritersNamed(const std::string& part, int64_t eachMs = 0);
    static void releaseStalledWriters();
    // The same hook for a file-system call made within a job whose name does not say the file (the record
    // index, which any stream's job edits): waits while `name` is held. Nothing when no test set a part.
    static void holdIfStalled(const std::string& name);

private:
    // A recording writer's queue as a holder of the recordings' budget.
    class QueueHolder;
    // What one thread runs.
    struct Running {
        std::shared_ptr<Queue> queue;  // the queue whose job runs; null while the thread waits for work
        int64_t sinceMs = 0;           // the real monotonic time the job started
        bool held = false;             // the job has run past the held time
        bool waitsForWork = false;     // the thread waits for a job
        bool woken = false;            // woken for a job in m_ready, and not yet up to take it
        int64_t idleSinceMs = 0;       // the real monotonic time it began to wait
        bool ending = false;           // told to end: past the base and idle for the idle time
        bool ended = false;            // it has left its loop, and is to be joined
    };

public:
    // One file writer's queue.
    class Writer {
    public:
        // What an item means to the bound.
        enum class Item {
            kKept,      // always queued: a file header, a decoder configuration, opening or finishing the file
            kKeyFrame,  // the file may go on from here after a gap
            kOther,     // dropped while an episode lasts
        };

        // When a writer runs its jobs.
        enum class Start {
            kAtOnce,     // as soon as an earlier writer of its name has run its jobs
            kWhenLetGo,  // held: not before startWriting, and not before that earlier writer either
        };

        // `name` (the file or folder written) is what the log lines say, with `files`, and what orders
        // this writer's jobs after those of an earlier writer of the same name. With `holdBudget` (a
        // recording's), what it queues is charged to that budget (not owned; it outlives the writer's jobs),
        // in the share of `holdAddress`, who feeds the recording (RecordingHoldBudget::Holder).
        Writer(DiskWriterPool& pool, Files files, std::string name, int64_t maxQueuedBytes,
               Start start = Start::kAtOnce, RecordingHoldBudget* holdBudget = nullptr,
               const std::string& holdAddress = RecordingHoldBudget::kServersOwn);
        // Closes the writer (see close).
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // Queues `job`, which writes `bytes` bytes, after the writer's other jobs. False, with the job
        // dropped unrun, when the bound drops it, the writer is closed or the pool has no thread.
        bool submit(Job job, int64_t bytes = 0, Item item = Item::kKept);
        // Takes no more jobs and returns at once: the jobs queued run on the pool. A job that uses its
        // owner must hold what it uses. An episode of drops ends here, with its line.
        void close();
        // Takes no more jobs and returns once the jobs queued have run and none runs. A held writer is
        // let start first.
        void closeAndWait();
        // Lets a held writer run its jobs (those queued so far first); nothing for one that is not held.
        void startWriting();

        // The bytes of the jobs queued and not yet run to their end.
        int64_t queuedBytes() const;
        // Jobs dropped to keep the bound, since the writer was made.
        int64_t dropped() const;
        // A job is queued or running (or waits for an earlier writer of the same name, or to be let start).
        bool busy() const;
        // The file systems other than this writer's own whose held jobs hold threads of the pool: what its
        // jobs wait for when they wait for a thread. None while its own file system holds one.
        std::vector<std::string> threadsHeldElsewhere() const;
        // What the pool counts of this writer's file system, for the tests, which check that a writer's end
        // leaves nothing counted.
        FileSystemLoad fileSystemLoad() const;

        // The two lines of an episode of drops, for the files `name`: its start, with its cause and the
        // bytes that wait, and its end, with the items and bytes dropped, when the files are written
        // again or, with `closed`, when the writer closed first. Also for a writer's jobs that drop what
        // the disk refuses, whose start line also says what room the disk of the file `name` has left (a
        // disk's call, on the writer's thread). `holders` are the file systems that hold the threads
        // (kThreadsHeld).
        static void logDropsStart(Files files, const std::string& name, DropCause cause, int64_t waitingBytes,
                                  const std::vector<std::string>& holders = {});
        static void logDropsEnd(Files files, const std::string& name, int64_t dropped, int64_t droppedBytes,
                                bool closed);

    private:
        DiskWriterPool& m_pool;
        const int64_t m_maxQueuedBytes;
        // Shared with the pool while the writer has jobs, so that its jobs run and end after the writer.
        std::shared_ptr<Queue> m_queue;
    };

private:
    // What a look at the running jobs found, logged once m_mutex is let go.
    struct HeldReport {
        std::vector<std::string> newlyHeld;  // the files of jobs that hold their threads from now on
        std::vector<std::string> atBound;    // with the bound reached: the files of every held job
        int held = 0;
        int threads = 0;
        struct Silent {
            std::string mountPoint;
            std::vector<std::string> files;  // of its held jobs
        };
        std::vector<Silent> silent;  // file systems that have their share held from now on
    };
    // One file system's jobs on the pool. Under m_mutex.
    struct FileSystem {
        std::string mountPoint;  // where it is mounted, for the log lines
        int running = 0;       // jobs running, held ones included
        int ready = 0;         // its queues in line for a thread (m_ready)
        int held = 0;          // of those running, held
        bool silent = false;   // it had its share held, and some of its held jobs have not returned yet
        // While it has jobs held: when the oldest of them started (Running::sinceMs), what its line says it held
        // from, since its share is seen held only a held time or more after its first job stopped answering.
        int64_t heldSinceMs = 0;
        bool gaveUpLogged = false;  // a call given up on it was logged, and its held jobs have not all returned
        std::deque<std::shared_ptr<Queue>> waiting;  // its queues with jobs, waiting for it to answer
    };
    // The calls given up by a periodic step, with the file systems to name in the log (one call each).
    struct GivenUp {
        std::vector<std::shared_ptr<Queue>> calls;    // taken out of their lines
        std::vector<std::shared_ptr<Queue>> running;  // whose jobs run
        struct Logged {
            std::string mountPoint;
            std::string call;  // its file or folder
            bool running = false;
        };
        std::vector<Logged> logged;
    };

    static Growth sharedGrowth();
    void run(size_t slot);
    // Under m_mutex: the thread of `slot` waits for a job; false when it is to leave its loop (told to end, or
    // the pool stops with nothing left to run).
    bool waitForWorkLocked(size_t slot, std::unique_lock<std::mutex>& lock);
    // Under m_mutex: while queues wait in m_ready and no thread is woken for them yet, wakes the thread that
    // waited least.
    void wakeForReadyLocked();
    // Under m_mutex: the thread of `slot` is no longer one that wakeForReadyLocked may wake.
    void forgetIdleLocked(size_t slot);
    void makeReady(std::shared_ptr<Queue> queue);
    // Runs the queue's next job; true when it has more.
    bool runNext(Queue& queue);
    // Orders a new writer's queue after the latest queue of its name while that one has jobs.
    void follow(const std::shared_ptr<Queue>& queue);
    // The queue's earlier writer has run its last job: it goes on (or, with nothing queued, lets its own
    // follower go on in turn).
    void release(std::shared_ptr<Queue> queue);
    // Wakes waitUntilWritten: a queue has run its last job (a call, when `callName` names it).
    void tellWritten(const std::string* callName = nullptr);
    // Under m_mutex: marks the jobs that have run past the held time, and starts threads in the place of
    // held ones while work waits for a thread.
    void checkHeldLocked(HeldReport& report);
    // The periodic step of the paced tasks' timer.
    void checkHeld();
    // Under m_mutex: takes the calls that have waited their time out of their file systems' lines, and gives
    // up the running calls of file systems that do not answer that have had theirs.
    void giveUpLocked(GivenUp& givenUp);
    // Under m_mutex: a file system's one line for the calls given up on it, while its held jobs have not
    // all returned.
    void noteGivenUpLocked(FileSystem& fileSystem, const Queue& call, bool running, GivenUp& givenUp);
    // Answers and logs what giveUpLocked took, with m_mutex let go.
    void answerGivenUp(GivenUp& givenUp);
    // A call taken out of its line, with m_mutex let go: what its job holds goes, `gaveUp` runs when the call
    // was given up (not withdrawn), and done(true).
    void endCallOutOfLine(Queue& call, bool givenUp);
    // The job of a call that may be given up has returned: its answer, or its drop when it was given up.
    void callReturned(Queue& call);
    // Under m_mutex: ends (or joins, once ended) the threads past the base that have waited for the idle time.
    void endIdleThreadsLocked(std::vector<std::thread>& ended);
    // Under m_mutex: puts a queue with jobs in line for a thread, or in its file system's own line while
    // that one runs its share or, with a job held, the file systems with a job held run their bound.
    void enqueueLocked(std::shared_ptr<Queue> queue);
    bool mayStartLocked(const FileSystem& fileSystem);
    // Under m_mutex: the jobs of the file systems with a job held, running or in line for a thread.
    int heldRunningLocked() const;
    // Under m_mutex: the file systems' lines go on as far as they may; forgets the file systems with
    // nothing left. Returns how many of `own`'s went on.
    size_t resumeLinesLocked(const std::string& own);
    // Under m_mutex: a file system with a job held from now on takes its queues in line for a thread back
    // to its own line while the file systems with a job held run past their bound.
    void moveReadyToItsLineLocked(const std::string& device);
    bool countsFileSystems() const { return m_growth.maxThreads > m_baseThreads; }
    // Under m_mutex: the job that ran on `slot` has returned; logs (with the mutex let go) what it ends.
    void jobReturnedLocked(size_t slot, std::unique_lock<std::mutex>& lock);
    // The file systems other than `own` that hold threads; none when `own` holds one itself.
    std::vector<std::string> fileSystemsHoldingThreadsBut(const std::string& own);
    FileSystemLoad loadOf(const std::string& device);
    void logHeld(const HeldReport& report) const;
    // Under m_mutex: a thread more, running run(slot); false when the system refuses it.
    bool startThreadLocked();
    // The file system a job named `name` counts under: the device (and mount point) of its real path, or
    // the folder that the test hook holds, which stands for a disk of its own.
    MountTable::Mount fileSystemOf(const std::string& name) const;
    // The programs' test hook (ZELK_TEST_STALLED_WRITES), taken when the first shared pool starts.
    static void takeTestHookOnce();

    const int m_baseThreads;
    const Growth m_growth;
    const char* const m_name;
    const std::unique_ptr<WatchedMountTable> m_mounts;
    std::mutex m_mutex;
    std::deque<std::condition_variable> m_wakes;  // m_mutex: by slot (as m_running), each thread's own wake-up
    std::vector<size_t> m_idleSlots;             // m_mutex: the threads waiting for work, unwoken; the latest last
    size_t m_woken = 0;                          // m_mutex: threads woken for work, not yet up to take it (0 or 1)
    std::condition_variable m_written;
    std::deque<std::shared_ptr<Queue>> m_ready;  // m_mutex: queues with jobs, none running, in turn
    // m_mutex: the latest queue made for each name (expired entries are swept as the map grows).
    std::map<std::string, std::weak_ptr<Queue>> m_latest;
    size_t m_sweepAt = 64;                       // m_mutex: m_latest's size at which it is swept next
    std::map<std::string, int64_t> m_calls;      // m_mutex: the calls queued or running, by name
    bool m_stopping = false;                     // m_mutex
    size_t m_idle = 0;                           // m_mutex: threads waiting for work
    bool m_boundLogged = false;                  // m_mutex: since a held job last returned
    bool m_heldBoundReached = false;             // m_mutex: a job waited for the bound since the last check
    std::vector<Running> m_running;              // m_mutex: by thread, the job it runs
    std::map<std::string, FileSystem> m_fileSystems;  // m_mutex: by device, while it has jobs running or waiting
    std::vector<std::thread> m_threads;          // m_mutex: by slot (as m_running); joined when ended, or by the destructor
    std::atomic<int> m_threadCount{0};
    PacedTaskPool::TaskRef m_checkTask;          // the periodic check of a pool that grows
};
