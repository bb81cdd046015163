#pragma once

#include "tests/support/SpawnedProgram.h"

#include <memory>
#include <string>

namespace testsupport {

// A lock file held by another program, as the recording manager holds the record index's: the flock(1)
// program takes an exclusive flock on it and keeps it until the object dies. Only flock holds the lock (its
// command, a long sleep, does not), so the lock goes with flock's process; the sleep is ended too.
class HeldLockFile {
public:
    // `logs`: the path that flock's output and errors are written beside (".out", ".err").
    HeldLockFile(const std::string& lockFile, const std::string& logs);
    ~HeldLockFile();
    HeldLockFile(const HeldLockFile&) = delete;
    HeldLockFile& operator=(const HeldLockFile&) = delete;

    // Waits until flock holds the lock; false when it has not within a generous limit.
    bool held();
    // flock's process id, which /proc/locks lists as the holder.
    int pid() const { return flock_->pid(); }
    std::string errors() const;

private:
    const std::string logs_;
    std::unique_ptr<SpawnedProgram> flock_;
    int sleeper_ = 0;  // flock's command, once it has started
};

}  // namespace testsupport
