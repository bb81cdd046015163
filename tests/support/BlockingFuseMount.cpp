/*
 * Checks for root, /dev/fuse and fusepy, then runs blocking_fuse.py on the mount folder and waits
 * until the folder's device number changes, which shows the file system is mounted. The test and
 * the program share two files in the work folder: release() writes the release file, and
 * readsBegun counts lines in the reads file. The destructor releases the reads, aborts the FUSE
 * connection named by the device's minor number, unmounts (lazily when a plain unmount fails),
 * then stops the program with SIGTERM, and with SIGKILL after ten seconds.
 */
#include "tests/support/BlockingFuseMount.h"

#include "tests/support/Eventually.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/SourceTree.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TempFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>

namespace testsupport {

namespace {

// Debian's interpreter, which has the package's module (a python3 earlier in PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

dev_t deviceOf(const std::string& path) {
    struct stat status {};
    // 0 when stat fails, so an unreadable folder compares as device 0.
    return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

}  // namespace

BlockingFuseMount::BlockingFuseMount(const std::string& workFolder, const std::string& mountFolder)
    : mountFolder_(mountFolder), releaseFile_(workFolder + "fuse-release"), readsFile_(workFolder + "fuse-reads") {
    if (::geteuid() != 0) {
        why_ = "mounting a FUSE file system here needs root";
        return;
    }
    // Opened only to see that the device can be used, then closed at once.
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        why_ = "no /dev/fuse";
        return;
    }
    ::close(fuse);
    std::string output;
    if (runProgram({kPython, "-c", "import fusepy"}, output) != 0) {
        why_ = "no fusepy (Debian package python3-fusepy): " + output;
        return;
    }
    ::mkdir(mountFolder_.c_str(), 0755);
    const dev_t before = deviceOf(mountFolder_);
    program_ = std::make_unique<SpawnedProgram>(
        std::vector<std::string>{kPython, sourceTree() + "tests/support/blocking_fuse.py", mountFolder_, releaseFile_,
                                 readsFile_},
        workFolder + "fuse.out", workFolder + "fuse.err");
    // Waits up to 30 seconds for the mount or for the program to end; the second device check then
    // tells a real mount from an early exit, whose reason is in fuse.err.
    if (!eventually([&] { return deviceOf(mountFolder_) != before || !program_->running(); },
                    std::chrono::seconds(30)) ||
        deviceOf(mountFolder_) == before) {
        why_ = "the FUSE file system was not mounted: " + readWholeFile(workFolder + "fuse.err");
        return;
    }
    // The minor number of the mounted folder's device names its folder under
    // /sys/fs/fuse/connections.
    connection_ = minor(deviceOf(mountFolder_));
    mounted_ = true;
}

BlockingFuseMount::~BlockingFuseMount() {
    // Releasing first lets waiting reads answer before the connection is aborted and the folder
    // unmounted.
    release();
    // No program means the constructor stopped before starting it, so nothing is mounted or
    // running.
    if (program_ == nullptr) return;
    abortConnection();
    std::string output;
    // A plain unmount fails while the mount is busy; the lazy one detaches it anyway.
    if (mounted_ && runProgram({"umount", mountFolder_}, output) != 0) runProgram({"umount", "-l", mountFolder_}, output);
    program_->signal(SIGTERM);
    // -1 means the program had not ended within 10000 ms.
    if (program_->wait(10000) == -1) program_->signal(SIGKILL);
}

int BlockingFuseMount::readsBegun() const {
    const std::string reads = readWholeFile(readsFile_);
    // One newline per read begun.
    return static_cast<int>(std::count(reads.begin(), reads.end(), '\n'));
}

void BlockingFuseMount::release() { writeWholeFile(releaseFile_, "released\n"); }

void BlockingFuseMount::abortConnection() {
    // Whatever still waits for the program (it may hang too) fails at once (ENOTCONN) instead.
    if (!mounted_) return;
    std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort");
    // The file exists only where the kernel offers this control; without it the stream does not
    // open and nothing is written.
    if (abort) abort << "1";
}

}  // namespace testsupport
