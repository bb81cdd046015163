#include "common/RecordIndexLock.h"

#include "common/Log.h"
#include "common/ThreadName.h"
#include "common/WholeFile.h"
#include "platform/Clock.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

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

// The threads of this process that want one lock file, served in the order they came (a ticket lock).
struct ThreadQueue {
    std::mutex mutex;
    std::condition_variable turnPassed;
    uint64_t nextTicket = 0;   // mutex
    uint64_t serving = 0;      // mutex: the ticket whose turn it is
    bool fileHeld = false;     // mutex: the thread being served holds the flock
    std::string servedThread;  // mutex: that thread's name
    size_t users = 0;          // QueuesByPath::mutex: threads with a ticket; the queue goes with the last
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

// The wait's ERROR lines: the first after 10 s of waiting in all, queue and lock file, then every minute.
class WaitReport {
public:
    explicit WaitReport(const std::string& lockPath)
        : lockPath_(lockPath), startMs_(platform::nowMs()), nextMs_(startMs_ + RecordIndexLock::kFirstReportMs) {}

    bool due() const { return platform::nowMs() >= nextMs_; }
    // `holder`: "held by ..." or kCannotBeOpened.
    void say(const std::string& holder) {
        const int64_t nowMs = platform::nowMs();
        const auto seconds = static_cast<long long>((nowMs - startMs_) / 1000);
        logError("record index: waiting %lld s for the lock file %s, %s", seconds, lockPath_.c_str(), holder.c_str());
        nextMs_ = nowMs + RecordIndexLock::kRepeatReportMs;
    }

private:
    const std::string& lockPath_;
    const int64_t startMs_;
    int64_t nextMs_;
};

}  // namespace

class RecordIndexLock::Turn {
public:
    // Takes a ticket and waits until it is served.
    Turn(const std::string& lockPath, WaitReport& report) : path_(lockPath) {
        QueuesByPath& all = queuesByPath();
        uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> registry(all.mutex);
            queue_ = &all.queues[path_];
            ++queue_->users;
            std::lock_guard<std::mutex> lock(queue_->mutex);
            ticket = queue_->nextTicket++;
        }
        std::unique_lock<std::mutex> lock(queue_->mutex);
        while (queue_->serving != ticket) {
            // Woken when the turn passes; meanwhile the clock is looked at for the report.
            queue_->turnPassed.wait_for(lock, std::chrono::milliseconds(kRetryMs));
            if (queue_->serving == ticket || !report.due()) continue;
            const bool fileHeld = queue_->fileHeld;
            const std::string thread = queue_->servedThread;
            lock.unlock();
            report.say(fileHeld ? "held by a thread of this process (" + thread + ")" : holderOfFile());
            lock.lock();
        }
        queue_->servedThread = thisThreadName();
    }

    ~Turn() {
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->fileHeld = false;
            queue_->servedThread.clear();
            ++queue_->serving;
        }
        queue_->turnPassed.notify_all();
        QueuesByPath& all = queuesByPath();
        std::lock_guard<std::mutex> registry(all.mutex);
        if (--queue_->users == 0) all.queues.erase(path_);
    }

    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    void holdsFile() {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        queue_->fileHeld = true;
    }

    static size_t threadsQueued(const std::string& lockPath) {
        QueuesByPath& all = queuesByPath();
        std::lock_guard<std::mutex> registry(all.mutex);
        const auto found = all.queues.find(lockPath);
        if (found == all.queues.end()) return 0;
        std::lock_guard<std::mutex> lock(found->second.mutex);
        return static_cast<size_t>(found->second.nextTicket - found->second.serving);
    }

private:
    // While the thread being served still waits for the flock: who holds it, as that thread would say.
    std::string holderOfFile() const {
        struct stat file {};
        return ::stat(path_.c_str(), &file) == 0 ? heldByProcess(file) : kCannotBeOpened;
    }

    const std::string path_;
    ThreadQueue* queue_ = nullptr;  // stays while this turn is a user of it
};

// The threads of the server once each polled the lock file on their own; they now queue in the process
// first, so that the lock file's unfair polling is only between the programs, one thread of each.
RecordIndexLock::RecordIndexLock(const std::string& lockPath) {
    WaitReport report(lockPath);
    turn_ = std::make_unique<Turn>(lockPath, report);
    bool reported = false;
    for (;;) {
        if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            turn_->holdsFile();
            return;
        }
        // A lock file that cannot even be opened (its folder missing or unwritable) is waited for like a
        // held one; it is reported once so that the wait does not go unnoticed.
        if (fd_ < 0 && !reported) {
            logError("record index: cannot open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
            reported = true;
        }
        // The wait goes on (giving up would lose an index edit), but a long one is said, and said again.
        if (report.due()) {
            struct stat file {};
            report.say(fd_ >= 0 && ::fstat(fd_, &file) == 0 ? heldByProcess(file) : kCannotBeOpened);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

RecordIndexLock::~RecordIndexLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock; then turn_ passes the turn on
}

size_t RecordIndexLock::threadsQueued(const std::string& lockPath) { return Turn::threadsQueued(lockPath); }
