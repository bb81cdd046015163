#include "common/RecordIndexLock.h"

#include "common/Log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

RecordIndexLock::RecordIndexLock(const std::string& lockPath) {
    bool reported = false;
    for (;;) {
        if (fd_ < 0) fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        // A lock file that cannot even be opened (its folder missing or unwritable) is waited for like a
        // held one; it is reported once so that the wait does not go unnoticed.
        if (fd_ < 0 && !reported) {
            logError("record index: cannot open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
            reported = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

RecordIndexLock::~RecordIndexLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}
