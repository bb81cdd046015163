#include "tests/support/HeldLockFile.h"

#include "tests/support/Eventually.h"
#include "tests/support/TempFolder.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

HeldLockFile::HeldLockFile(const std::string& lockFile, const std::string& logs)
    : logs_(logs),
      flock_(std::make_unique<SpawnedProgram>(std::vector<std::string>{"flock", "-x", "-o", lockFile, "sleep", "600"},
                                              logs + ".out", logs + ".err")) {}

HeldLockFile::~HeldLockFile() {
    flock_.reset();
    if (sleeper_ > 0) ::kill(sleeper_, SIGKILL);
}

bool HeldLockFile::held() {
    if (!flock_->started()) return false;
    // flock starts its command once it holds the lock.
    const std::string children =
        "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children";
    if (!eventually([&] { return !readWholeFile(children).empty(); }, std::chrono::seconds(60))) return false;
    sleeper_ = std::atoi(readWholeFile(children).c_str());
    return true;
}

std::string HeldLockFile::errors() const { return readWholeFile(logs_ + ".err"); }

}  // namespace testsupport
