/*
 * Builds a freezable file system with commands run through runProgram. The constructor makes a
 * sparse image, formats it, attaches a loop device and mounts it, stopping at the first failure
 * with the reason in why_. The two flags record how far it got, so the destructor undoes only what
 * was done, and thaws first so that unmounting is not blocked.
 */
#include "tests/support/FrozenDisk.h"

#include "tests/support/MediaFixtures.h"

#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

FrozenDisk::FrozenDisk(const std::string& imageFolder, const std::string& mountFolder, const std::string& imageSize)
    : image_(imageFolder + "frozen-disk.img"), mountFolder_(mountFolder) {
    // Root is checked before anything is made.
    if (::geteuid() != 0) {
        why_ = "freezing a file system needs root";
        return;
    }
    std::string output;
    if (!run({"truncate", "-s", imageSize, image_}) || !run({"mkfs.ext4", "-q", "-F", image_}, &output)) {
        why_ = "no ext4 image could be made: " + output;
        return;
    }
    if (!run({"losetup", "--find", "--show", image_}, &output)) {
        why_ = "no loop device: " + output;
        return;
    }
    // losetup --show prints the device path; its first line is kept.
    device_ = output.substr(0, output.find('\n'));
    ::mkdir(mountFolder_.c_str(), 0755);
    if (!run({"mount", device_, mountFolder_}, &output)) {
        why_ = "the image could not be mounted: " + output;
        return;
    }
    // This is set before the fsfreeze check, so a mount that proves unusable is still unmounted.
    mountedHere_ = true;
    if (!run({"fsfreeze", "--help"}, &output)) {
        why_ = "no fsfreeze: " + output;
        return;
    }
    mounted_ = true;
}

FrozenDisk::~FrozenDisk() {
    thaw();
    // Lazily when busy: a program still holding a file there must not keep the mount, nor the test waiting.
    if (mountedHere_ && !run({"umount", mountFolder_})) run({"umount", "-l", mountFolder_});
    if (!device_.empty()) run({"losetup", "-d", device_});
}

bool FrozenDisk::freeze() {
    // When unusable, this returns false. When already frozen, it returns true without running
    // fsfreeze again.
    if (!mounted_ || frozen_) return frozen_;
    frozen_ = run({"fsfreeze", "-f", mountFolder_});
    return frozen_;
}

bool FrozenDisk::thaw() {
    if (!frozen_) return true;
    // If unfreezing fails, frozen_ stays true, so a later thaw, such as the destructor's, tries
    // again.
    frozen_ = !run({"fsfreeze", "-u", mountFolder_});
    return !frozen_;
}

bool FrozenDisk::run(const std::vector<std::string>& arguments, std::string* output) {
    std::string text;
    // Only exit status 0 counts as success. `output` is overwritten even on failure, which the
    // constructor uses in why_.
    const int status = runProgram(arguments, text);
    if (output != nullptr) *output = text;
    return status == 0;
}

}  // namespace testsupport
