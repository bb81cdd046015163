#include "common/RecordIndexLock.h"

#include "common/Log.h"
#include "common/WholeFile.h"
#include "platform/Clock.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

// The process that holds a flock on the file open as `fd`, as /proc/locks lists it
// ("1: FLOCK  ADVISORY  WRITE 7691 fe:00:10953439 0 EOF": the pid, then the device's major and minor
// numbers in hex and the inode); 0 when it is not listed. The waiters' lines ("1: -> FLOCK ...") are
// skipped.
int lockHolder(int fd) {
    struct stat status {};
    std::string locks;
    if (::fstat(fd, &status) != 0 || !readFileBytes("/proc/locks", locks, 16u * 1024 * 1024)) return 0;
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
        if (makedev(major, minor) == status.st_dev && inode == status.st_ino) return pid;
    }
    return 0;
}

// "process 7691 (zelkarchive)", or "an unknown process" when the lock is not listed (it may have been
// released meanwhile).
std::string holderText(int fd) {
    const int pid = lockHolder(fd);
    if (pid <= 0) return "an unknown process";
    std::string name;
    if (!readFileBytes("/proc/" + std::to_string(pid) + "/comm", name, 64)) return "process " + std::to_string(pid);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return "process " + std::to_string(pid) + " (" + name + ")";
}

}  // namespace

RecordIndexLock::RecordIndexLock(const std::string& lockPath) {
    bool reported = false;
    const int64_t startMs = platform::nowMs();
    int64_t nextReportMs = startMs + kFirstReportMs;
    for (;;) {
        if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        // A lock file that cannot even be opened (its folder missing or unwritable) is waited for like a
        // held one; it is reported once so that the wait does not go unnoticed.
        if (fd_ < 0 && !reported) {
            logError("record index: cannot open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
            reported = true;
        }
        // The wait goes on (giving up would lose an index edit), but a long one is said, and said again.
        const int64_t nowMs = platform::nowMs();
        if (nowMs >= nextReportMs) {
            const std::string why = fd_ >= 0 ? "held by " + holderText(fd_) : std::string("which cannot be opened");
            logError("record index: waiting %lld s for the lock file %s, %s",
                     static_cast<long long>((nowMs - startMs) / 1000), lockPath.c_str(), why.c_str());
            nextReportMs = nowMs + kRepeatReportMs;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

RecordIndexLock::~RecordIndexLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}
