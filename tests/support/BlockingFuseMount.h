#pragma once

#include <memory>
#include <string>

namespace testsupport {

class SpawnedProgram;

// A FUSE file system of the test's own (tests/support/blocking_fuse.py, on Debian's python3-fusepy)
// mounted on a folder, as a network mount that stops answering reads would be: its files big0.bin to
// big15.bin (8 MiB each) list, stat and open at once, and every read waits until release(). It needs
// root, /dev/fuse and fusepy; where any is missing, usable() is false and why() says what. The
// destructor releases the reads, aborts the FUSE connection where the kernel offers it
// (/sys/fs/fuse/connections) and unmounts, so that a failing test leaves no thread waiting in the kernel.
class BlockingFuseMount {
public:
    // The mount on `mountFolder` (made when missing); the program's own files in `workFolder`.
    BlockingFuseMount(const std::string& workFolder, const std::string& mountFolder);
    ~BlockingFuseMount();
    BlockingFuseMount(const BlockingFuseMount&) = delete;
    BlockingFuseMount& operator=(const BlockingFuseMount&) = delete;

    bool usable() const { return mounted_; }
    const std::string& why() const { return why_; }
    // How many reads have begun there (each waits until release).
    int readsBegun() const;
    // Lets every read, waiting or to come, answer.
    void release();

private:
    void abortConnection();

    const std::string mountFolder_;
    const std::string releaseFile_;
    const std::string readsFile_;
    std::unique_ptr<SpawnedProgram> program_;
    std::string why_;
    unsigned connection_ = 0;  // the minor number of the mount's device, which names its FUSE connection
    bool mounted_ = false;
};

}  // namespace testsupport
