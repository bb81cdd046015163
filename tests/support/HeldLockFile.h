#pragma once

#include "tests/support/SpawnedProgram.h"

#include <memory>
#include <string>

namespace testsupport {

// A lock file held by another program, as the recording manager holds the record index's: the flock(1)
// program takes an exclusive flock on it and keeps it until it is released or the object dies. Only flock
// holds the lock (its command, a long sleep, does not), so the lock goes with flock's process, and
// /proc/locks names flock as its holder; the sleep is ended too.
class HeldLockFile {
public:
    // Output and errors of flock go to `outputPrefix` + ".out" and ".err".
    HeldLockFile(const std::string& lockPath, const std::string& outputPrefix);
    ~HeldLockFile() { release(); }
    HeldLockFile(const HeldLockFile&) = delete;
    HeldLockFile& operator=(const HeldLockFile&) = delete;

    // Waits until flock holds the lock: "" then, else why it does not (flock's complaint).
    std::string waitHeld();
    // flock's process id, which /proc/locks lists as the holder.
    int pid() const;
    // Ends flock and its command; true once the lock is free.
    bool release();

private:
    const std::string lockPath_;
    const std::string outputPrefix_;
    std::unique_ptr<SpawnedProgram> flock_;
    int sleeper_ = 0;  // flock's command, once it has started
};

}  // namespace testsupport
