/*
 * Has another process hold an exclusive flock on a file: flock(1) takes the lock and then runs
 * sleep 600. waitHeld confirms the lock is taken by finding that sleep child through /proc.
 * release drops the process object, kills the sleep child and polls until the lock can be taken
 * without waiting.
 */
#include "tests/support/HeldLockFile.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

namespace testsupport {

namespace {

// Whether nothing holds the lock file (tried without waiting; it is made when missing).
bool lockFileFree(const std::string& lockPath) {
    // O_CREAT means a missing lock file is made and counts as free.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Closing right after a successful lock releases it, so the probe never keeps the lock.
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

}  // namespace

HeldLockFile::HeldLockFile(const std::string& lockPath, const std::string& outputPrefix)
    : lockPath_(lockPath),
      outputPrefix_(outputPrefix),
      flock_(std::make_unique<SpawnedProgram>(std::vector<std::string>{"flock", "-x", "-o", lockPath, "sleep", "600"},
                                              outputPrefix + ".out", outputPrefix + ".err")) {}

int HeldLockFile::pid() const { return flock_ ? flock_->pid() : 0; }

std::string HeldLockFile::waitHeld() {
    const std::string why = "flock does not hold " + lockPath_ + ": ";
    // When flock could not be started, the reason is its captured error output.
    if (!flock_ || !flock_->started()) return why + readWholeFile(outputPrefix_ + ".err");
    // flock starts its command once it holds the lock.
    const std::string children = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children";
    if (!eventually([&] { return !readWholeFile(children).empty(); }, std::chrono::seconds(60))) {
        return why + readWholeFile(outputPrefix_ + ".err");
    }
    // atoi reads the first pid in the list, the sleep child.
    sleeper_ = std::atoi(readWholeFile(children).c_str());
    return "";
}

bool HeldLockFile::release() {
    if (!flock_) return true;
    flock_.reset();
    // sleeper_ is set only by a successful waitHeld, so the kill is skipped when the child was
    // never found.
    if (sleeper_ > 0) ::kill(sleeper_, SIGKILL);
    sleeper_ = 0;
    // False when the lock is still held after 30 s.
    return eventually([&] { return lockFileFree(lockPath_); }, std::chrono::seconds(30));
}

}  // namespace testsupport
