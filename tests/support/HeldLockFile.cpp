#include "tests/support/HeldLockFile.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <vector>

namespace testsupport {

bool lockFileFree(const std::string& lockPath) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

HeldLockFile::HeldLockFile(const std::string& lockPath, const std::string& outputPrefix)
    : lockPath_(lockPath), outputPrefix_(outputPrefix) {
    holder_ = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{"sh", "-c", R"(exec 9>>"$0" && flock -x 9 && exec sleep 600)", lockPath},
        outputPrefix + ".out", outputPrefix + ".err");
}

std::string HeldLockFile::waitHeld() {
    if (eventually([&] { return !lockFileFree(lockPath_); }, std::chrono::seconds(30))) return "";
    return "flock does not hold " + lockPath_ + ": " + readWholeFile(outputPrefix_ + ".err");
}

bool HeldLockFile::release() {
    if (!holder_) return true;
    holder_->signal(SIGKILL);
    (void)holder_->wait(30000);
    holder_.reset();
    return eventually([&] { return lockFileFree(lockPath_); }, std::chrono::seconds(30));
}

}  // namespace testsupport
