#pragma once

#include "tests/support/SpawnedProgram.h"

#include <memory>
#include <string>

namespace testsupport {

// A lock file held by another program, as the recording manager holds the record index's: flock(1) takes
// it on a descriptor of a shell, which then becomes `sleep`, so that ending that one process lets the lock
// go. Let go of when the object dies.
class HeldLockFile {
public:
    // Output and errors of the holder go to `outputPrefix` + ".out" and ".err".
    HeldLockFile(const std::string& lockPath, const std::string& outputPrefix);
    ~HeldLockFile() { release(); }
    HeldLockFile(const HeldLockFile&) = delete;
    HeldLockFile& operator=(const HeldLockFile&) = delete;

    // Waits until the lock is held: "" then, else why it is not (flock's complaint).
    std::string waitHeld();
    // Ends the holder; true once the lock is free.
    bool release();

private:
    const std::string lockPath_;
    const std::string outputPrefix_;
    std::unique_ptr<SpawnedProgram> holder_;
};

// Whether nothing holds the lock file (tried without waiting; it is made when missing).
bool lockFileFree(const std::string& lockPath);

}  // namespace testsupport
