#include "common/RecordIndexLock.h"

#include "common/Log.h"
#include "common/PacedTaskPool.h"
#include "common/RateLimitedLogPerKey.h"
#include "common/ThreadName.h"
#include "common/WholeFile.h"
#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The process that holds a flock on `file`, as /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE 7691
// fe:00:10953439 0 EOF": the pid, then the device's major and minor numbers in hex and the inode); 0 when
// it is not listed. The waiters' lines ("1: -> FLOCK ...") are skipped.
int lockHolder(const struct stat& file) {
    std::string locks;
    if (!readFileBytes("/proc/locks", locks, 16u * 1024 * 1024)) return 0;
    std::istringstream lines(locks);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number;
        std::string type;
        std::string mode;
        std::string access;
        int pid = 0;
        std::string device;
        if (!(fields >> number >> type >> mode >> access >> pid >> device) || type != "FLOCK") continue;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (makedev(major, minor) == file.st_dev && inode == file.st_ino) return pid;
    }
    return 0;
}

// "held by process 7691 (zelkarchive)", or "held by an unknown process" when the lock is not listed (it
// may have been released meanwhile).
std::string heldByProcess(const struct stat& file) {
    const int pid = lockHolder(file);
    if (pid <= 0) return "held by an unknown process";
    std::string name;
    const std::string process = "held by process " + std::to_string(pid);
    if (!readFileBytes("/proc/" + std::to_string(pid) + "/comm", name, 64)) return process;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return process + " (" + name + ")";
}


const char kCannotBeOpened[] = "which cannot be opened";

// Each lock file's identity (device and inode) as its last opening found it, by path. The lock file is
// never deleted, so its holder can be looked up in /proc/locks with no call on its disk: the stop names
// the holder even while that disk holds every call of its share. Never destroyed (pool threads may open
// the lock file while the process exits).
struct KnownFiles {
    std::mutex mutex;
    std::map<std::string, struct stat> byPath;  // mutex
};

KnownFiles& knownFiles() {
    static auto* files = new KnownFiles();
    return *files;
}

void noteIdentity(const std::string& path, const struct stat& file) {
    std::lock_guard<std::mutex> lock(knownFiles().mutex);
    knownFiles().byPath[path] = file;
}

std::optional<struct stat> knownIdentity(const std::string& path) {
    std::lock_guard<std::mutex> lock(knownFiles().mutex);
    const auto found = knownFiles().byPath.find(path);
    if (found == knownFiles().byPath.end()) return std::nullopt;
    return found->second;
}

// One line per holder of a lock file a minute, however many wait for it: hundreds of recordings that
// start while it is held would otherwise each say the same wait. Never destroyed (pool threads may report
// while the process exits).
RateLimitedLogPerKey& reportsByHolder() {
    static auto* limit = new RateLimitedLogPerKey(RecordIndexLock::kRepeatReportMs);
    return *limit;
}

// Who holds up the waiters of a lock file: "held by process 7691 (zelkarchive)", kCannotBeOpened, ...
// `who` names the holder alone and keys the once-a-minute line; `text`, what the line says, may add what
// changes from one look to the next (how long a try has run), which must not make a line of its own.
struct Holder {
    explicit Holder(std::string said) : who(said), text(std::move(said)) {}
    std::string who;
    std::string text;
};

// "held by a thread of this process (disk-calls: opening the record of live/a)".
std::string heldByThread(const std::string& served) { return "held by a thread of this process (" + served + ")"; }

}  // namespace

namespace record_index_lock_detail {

// The wait's ERROR lines: the first after 10 s of waiting in all, queue and lock file, then every minute.
class WaitReport {
public:
    explicit WaitReport(std::string lockPath)
        : lockPath_(std::move(lockPath)),
          startMs_(platform::nowMs()),
          nextMs_(startMs_ + RecordIndexLock::kFirstReportMs) {}

    bool due() const { return platform::nowMs() >= nextMs_; }
    // The line is said by the first waiter whose report is due, for all those that wait behind the same
    // holder within the minute.
    void say(const Holder& holder) {
        const int64_t nowMs = platform::nowMs();
        nextMs_ = nowMs + RecordIndexLock::kRepeatReportMs;
        if (!reportsByHolder().due(lockPath_ + '\n' + holder.who)) return;
        const auto seconds = static_cast<long long>((nowMs - startMs_) / 1000);
        logError("record index: waiting %lld s for the lock file %s, %s; %zu threads and queued operations of this "
                 "process wait for it",
                 seconds, lockPath_.c_str(), holder.text.c_str(), RecordIndexLock::threadsQueued(lockPath_));
    }

private:
    const std::string lockPath_;
    const int64_t startMs_;
    std::atomic<int64_t> nextMs_;  // a queued operation's report is looked at by the reporter, then by its poller
};

// One try for the flock of the process whose turn it is, as a thread polls it and as a queued operation
// does: true when `fd` (opened here when it is not yet) holds it.
class FileTry {
public:
    explicit FileTry(std::string lockPath) : lockPath_(std::move(lockPath)), report_(lockPath_) {}
    ~FileTry() { release(); }
    FileTry(const FileTry&) = delete;
    FileTry& operator=(const FileTry&) = delete;

    WaitReport& report() { return report_; }

    bool tryOnce() {
        if (fd_ < 0) {
            fd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct stat file {};
            if (fd_ >= 0 && ::fstat(fd_, &file) == 0) noteIdentity(lockPath_, file);
        }
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        // A lock file that cannot even be opened (its folder missing or unwritable) is waited for like a
        // held one; it is reported once so that the wait does not go unnoticed.
        if (fd_ < 0 && !openReported_) {
            openReported_ = true;
            logError("record index: cannot open the lock file %s: %s", lockPath_.c_str(), std::strerror(errno));
        }
        // The wait goes on (giving up would lose an index edit), but a long one is said, and said again.
        if (report_.due()) {
            struct stat file {};
            report_.say(Holder(fd_ >= 0 && ::fstat(fd_, &file) == 0 ? heldByProcess(file) : kCannotBeOpened));
        }
        return false;
    }

    // Closing the descriptor releases the flock.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    const std::string lockPath_;
    WaitReport report_;
    int fd_ = -1;
    bool openReported_ = false;
};

}  // namespace record_index_lock_detail

namespace {

using record_index_lock_detail::FileTry;
using record_index_lock_detail::WaitReport;


// An operation queued without a thread (RecordIndexLock::whenHeld), until its turn comes.
struct QueuedOperation {
    std::string step;  // what it does, for the reports of those who wait behind it
    std::function<void()> run;
    std::shared_ptr<FileTry> file;  // made when it was queued, so that its report counts the queue's wait
};

// The threads and queued operations of this process that want one lock file, served in the order they
// came (a ticket lock).
struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable turnPassed;
    uint64_t nextTicket = 0;   // mutex
    uint64_t serving = 0;      // mutex: the ticket whose turn it is
    bool fileHeld = false;     // mutex: the thread being served holds the flock
    std::string servedThread;  // mutex: that thread's name and its step, or the step of an operation run on it
    // mutex: the step of the queued operation whose turn it is, while it tries the flock, and the real
    // monotonic time of its last try (or of its turn's start): each try is a call on the disk threads,
    // which may wait for a thread of the lock file's file system.
    std::string tryingStep;
    int64_t lastTryMs = 0;
    bool tryRunning = false;  // mutex: a try has started on a disk thread and not returned
    // mutex: tickets given up before their turn (their waiter threw); the turn passes over them.
    std::set<uint64_t> abandoned;
    std::map<uint64_t, QueuedOperation> operations;  // mutex: by ticket, the operations whose turn is to come
    bool reporting = false;  // mutex: a reporter looks at the waits of those operations
    size_t users = 0;  // QueuesByPath::mutex: threads and operations with a ticket; the queue goes with the last
};

// By lock file path. Never destroyed: a thread may still take the lock while the process exits.
struct QueuesByPath {
    std::mutex mutex;  // before any queue's own mutex
    std::map<std::string, ThreadQueue> queues;
};

QueuesByPath& queuesByPath() {
    static QueuesByPath* queues = new QueuesByPath();
    return *queues;
}

// A ticket of the queue of `path`; `queue` stays while the ticket's holder is one of its users.
uint64_t takeTicket(const std::string& path, ThreadQueue*& queue) {
    QueuesByPath& all = queuesByPath();
    std::lock_guard<std::mutex> registry(all.mutex);
    queue = &all.queues[path];
    ++queue->users;
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->nextTicket++;
}

void leaveQueue(const std::string& path, ThreadQueue* queue) {
    QueuesByPath& all = queuesByPath();
    std::lock_guard<std::mutex> registry(all.mutex);
    if (--queue->users == 0) all.queues.erase(path);
}

void startPolling(const std::string& path, ThreadQueue* queue, QueuedOperation operation);

// RecordIndexLock::setQueuedHook's. Never destroyed, as the queues are not.
struct QueuedHook {
    std::mutex mutex;
    std::function<void()> run;  // mutex
};

QueuedHook& queuedHookSlot() {
    static QueuedHook* hook = new QueuedHook();
    return *hook;
}

std::function<void()> queuedHook() {
    std::lock_guard<std::mutex> lock(queuedHookSlot().mutex);
    return queuedHookSlot().run;
}

// While the one being served still waits for the flock: who holds it, as that one would say. The lock
// file's disk is asked only when no opening of the file has told its identity yet.
std::string holderOfFile(const std::string& path) {
    if (const std::optional<struct stat> known = knownIdentity(path)) return heldByProcess(*known);
    struct stat file {};
    return ::stat(path.c_str(), &file) == 0 ? heldByProcess(file) : kCannotBeOpened;
}

// A queued operation whose turn it is and that has not tried the flock for this long waits for a disk
// thread to try it on: twenty of its retries.
constexpr int64_t kTryAwaitsThreadMs = 20 * RecordIndexLock::kRetryMs;

// What the reports say holds up the queue, as seen under its mutex.
struct QueueHead {
    bool fileHeld = false;
    std::string servedThread;
    std::string tryingStep;
    int64_t lastTryMs = 0;
    bool tryRunning = false;
};

QueueHead headOf(const ThreadQueue& queue) {
    return {queue.fileHeld, queue.servedThread, queue.tryingStep, queue.lastTryMs, queue.tryRunning};
}

// "held by a thread of this process (...)", or, for an operation whose turn it is and whose tries wait for
// a disk thread, that: no one holds the lock file then, and the wait is the disk threads'. Nothing when
// the queue's state does not say it, and the lock file's holder is to be looked up.
std::optional<Holder> holderInQueue(const QueueHead& head) {
    if (head.fileHeld) return Holder(heldByThread(head.servedThread));
    const int64_t sinceTryMs = platform::realMonotonicMs() - head.lastTryMs;
    if (!head.tryingStep.empty() && sinceTryMs >= kTryAwaitsThreadMs) {
        if (head.tryRunning) {
            Holder holder("not held: the try of the operation whose turn it is (" + head.tryingStep +
                          ") has not returned");
            holder.text = holder.who + " for " + std::to_string(sinceTryMs) +
                          " ms: the lock file's disk does not answer";
            return holder;
        }
        return Holder("not held: the operation whose turn it is (" + head.tryingStep +
                      ") waits for a disk thread of the lock file's file system");
    }
    return std::nullopt;
}

// What holderInQueue says, or "held by process 7691 (zelkarchive)".
Holder holderOf(const std::string& path, const QueueHead& head) {
    if (std::optional<Holder> inQueue = holderInQueue(head)) return *inQueue;
    return Holder(holderOfFile(path));
}

// The operations waiting behind another have no thread to say their wait: one reporter per queue looks at
// their reports every second while there are any, as a short call on the disk threads named by the lock
// file (it may look at the lock file's holder). It counts as a user of the queue, counted by whoever
// starts it while its own operation still holds the queue (see whenHeld).
constexpr int64_t kReporterPassMs = 1000;

void startReporter(const std::string& path, ThreadQueue* queue) {
    (void)PacedTaskPool::shared().scheduleOnDisk(
        path,
        [path, queue]() -> int64_t {
            std::vector<std::shared_ptr<FileTry>> due;
            bool ended = false;
            QueueHead head;
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                // Ended under the queue's mutex, so that an operation queued from then on starts another.
                queue->reporting = !queue->operations.empty();
                for (const auto& waiting : queue->operations) {
                    if (waiting.second.file->report().due()) due.push_back(waiting.second.file);
                }
                head = headOf(*queue);
                ended = !queue->reporting;
            }
            if (ended) {
                leaveQueue(path, queue);
                return -1;
            }
            try {
                if (!due.empty()) {
                    const Holder holder = holderOf(path, head);
                    for (const auto& file : due) file->report().say(holder);
                }
            } catch (...) {
                // A report that cannot be made: the operations wait on all the same.
            }
            return kReporterPassMs;
        },
        kReporterPassMs);
}

// The turn goes to the next ticket still wanted: a waiting thread is woken, a queued operation starts
// polling the lock file. Then the caller leaves the queue.
void passTurn(const std::string& path, ThreadQueue* queue) {
    std::optional<QueuedOperation> next;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->fileHeld = false;
        queue->servedThread.clear();
        queue->tryingStep.clear();
        queue->tryRunning = false;
        ++queue->serving;
        while (queue->abandoned.erase(queue->serving) != 0) ++queue->serving;
        const auto found = queue->operations.find(queue->serving);
        if (found != queue->operations.end()) {
            next = std::move(found->second);
            queue->operations.erase(found);
        }
    }
    queue->turnPassed.notify_all();
    leaveQueue(path, queue);
    if (next) startPolling(path, queue, std::move(*next));
}

void noteHolder(ThreadQueue* queue, const std::string& step) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->fileHeld = true;
    queue->servedThread = thisThreadName() + ": " + step;
}

// The operation whose turn it is tries the flock on the paced tasks' timer, each try a call on the disk
// threads named by the lock file; once held, the operation runs on that call's thread. It never throws
// out of a step: a throw would end the task and leave the queue unserved.
void startPolling(const std::string& path, ThreadQueue* queue, QueuedOperation operation) {
    auto waiting = std::make_shared<QueuedOperation>(std::move(operation));
    // `running`: a try starts on its disk thread, or has returned.
    const auto tried = [queue](bool running) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (running) queue->lastTryMs = platform::realMonotonicMs();
        queue->tryRunning = running;
    };
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->tryingStep = waiting->step;
        queue->lastTryMs = platform::realMonotonicMs();
    }
    (void)PacedTaskPool::shared().scheduleOnDisk(path, [path, queue, waiting, tried]() -> int64_t {
        tried(true);
        bool held = false;
        try {
            held = waiting->file->tryOnce();
        } catch (...) {
            // A report line that cannot be written: the wait goes on.
        }
        tried(false);
        if (!held) return RecordIndexLock::kRetryMs;
        try {
            noteHolder(queue, waiting->step);
            waiting->run();
        } catch (const std::exception& error) {
            logError("record index: an operation on %s failed: %s", path.c_str(), error.what());
        } catch (...) {
            logError("record index: an operation on %s failed", path.c_str());
        }
        waiting->file->release();
        waiting->run = nullptr;  // what it holds goes now, not with the task
        passTurn(path, queue);
        return -1;
    });
}

}  // namespace

class RecordIndexLock::Turn {
public:
    // Takes a ticket and waits until it is served; `step` names what the thread then does.
    Turn(const std::string& lockPath, const std::string& step, WaitReport& report) : path_(lockPath) {
        const uint64_t ticket = takeTicket(path_, queue_);
        // The destructor does not run for a constructor that throws (a report line that cannot be
        // written): the ticket is then given up here, or the queue would never be served again.
        try {
            waitForTurn(ticket, step, report);
        } catch (...) {
            giveUp(ticket);
            throw;
        }
    }

    ~Turn() { passTurn(path_, queue_); }

    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    void holdsFile() {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->fileHeld = true;
    }

private:
    void waitForTurn(uint64_t ticket, const std::string& step, WaitReport& report) {
        std::unique_lock<std::mutex> lock(queue_->mutex);
        while (queue_->serving != ticket) {
            // Woken when the turn passes; meanwhile the clock is looked at for the report.
            queue_->turnPassed.wait_for(lock, std::chrono::milliseconds(kRetryMs));
            if (queue_->serving == ticket || !report.due()) continue;
            const QueueHead head = headOf(*queue_);
            lock.unlock();
            report.say(holderOf(path_, head));
            lock.lock();
        }
        queue_->servedThread = thisThreadName() + ": " + step;
    }

    // The ticket is let go whether or not its turn has come.
    void giveUp(uint64_t ticket) {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            if (queue_->serving != ticket) {
                queue_->abandoned.insert(ticket);
                ticket = ~uint64_t{0};
            }
        }
        if (ticket != ~uint64_t{0}) {
            passTurn(path_, queue_);
        } else {
            leaveQueue(path_, queue_);
        }
    }

    const std::string path_;
    ThreadQueue* queue_ = nullptr;  // stays while this turn is a user of it
};

// The threads of the server once each polled the lock file on their own; they now queue in the process
// first, so that the lock file's unfair polling is only between the programs, one thread of each.
RecordIndexLock::RecordIndexLock(const std::string& lockPath, const std::string& step)
    : file_(std::make_unique<FileTry>(lockPath)) {
    turn_ = std::make_unique<Turn>(lockPath, step, file_->report());
    // A throw (a report line that cannot be written) destroys the members: the descriptor is closed and
    // the turn passed on.
    while (!file_->tryOnce()) std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    turn_->holdsFile();
}

RecordIndexLock::~RecordIndexLock() {
    file_->release();  // the flock goes first; then turn_ passes the turn on
}

void RecordIndexLock::whenHeld(const std::string& lockPath, std::string step, std::function<void()> operation) {
    QueuedOperation queued{std::move(step), std::move(operation), std::make_shared<FileTry>(lockPath)};
    ThreadQueue* queue = nullptr;
    const uint64_t ticket = takeTicket(lockPath, queue);
    bool behind = false;
    bool reporter = false;
    {
        // The reporter is counted as a user in the same step that queues the operation: once the queue's
        // mutex is let go, the operation ahead may pass the turn, run this one and leave the queue, which
        // goes with its last user.
        std::lock_guard<std::mutex> registry(queuesByPath().mutex);
        std::lock_guard<std::mutex> lock(queue->mutex);
        behind = queue->serving != ticket;
        if (behind) {
            queue->operations.emplace(ticket, std::move(queued));
            reporter = !queue->reporting;
            queue->reporting = true;
            if (reporter) ++queue->users;
        }
    }
    if (reporter) {
        if (const std::function<void()> hook = queuedHook()) hook();
        startReporter(lockPath, queue);
    }
    if (!behind) startPolling(lockPath, queue, std::move(queued));
}

size_t RecordIndexLock::threadsQueued(const std::string& lockPath) {
    QueuesByPath& all = queuesByPath();
    std::lock_guard<std::mutex> registry(all.mutex);
    const auto found = all.queues.find(lockPath);
    if (found == all.queues.end()) return 0;
    const ThreadQueue& queue = found->second;
    std::lock_guard<std::mutex> lock(found->second.mutex);
    return static_cast<size_t>(queue.nextTicket - queue.serving - queue.abandoned.size());
}

namespace {

QueueHead headOfQueue(const std::string& lockPath) {
    QueueHead head;
    QueuesByPath& all = queuesByPath();
    std::lock_guard<std::mutex> registry(all.mutex);
    const auto found = all.queues.find(lockPath);
    if (found != all.queues.end()) {
        std::lock_guard<std::mutex> lock(found->second.mutex);
        head = headOf(found->second);
    }
    return head;
}

}  // namespace

std::string RecordIndexLock::holder(const std::string& lockPath) {
    return holderOf(lockPath, headOfQueue(lockPath)).text;
}

std::optional<std::string> RecordIndexLock::holderWithoutDisk(const std::string& lockPath) {
    if (std::optional<Holder> inQueue = holderInQueue(headOfQueue(lockPath))) return inQueue->text;
    if (const std::optional<struct stat> known = knownIdentity(lockPath)) return heldByProcess(*known);
    return std::nullopt;
}

void RecordIndexLock::setQueuedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(queuedHookSlot().mutex);
    queuedHookSlot().run = std::move(hook);
}
