#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A small ext4 file system of its own, on a loop device over an image file, mounted on a folder of the
// test's, that the test can freeze (fsfreeze) as a disk that stops answering would: every call that
// changes it (mkdir, creating a file, a write) then waits in the kernel until it is thawed. It needs root,
// a free loop device and the tools (losetup, mkfs.ext4, mount, fsfreeze); where any is missing, usable()
// is false and why() says what. Thawed, unmounted and detached when the object dies.
class FrozenDisk {
public:
    // The image is made in `imageFolder`, the file system mounted on `mountFolder` (made when missing). The
    // image is sparse: `imageSize` (as truncate reads it) bounds what the test may write there, and costs
    // only what it writes; the default is enough for a few folders and small files.
    FrozenDisk(const std::string& imageFolder, const std::string& mountFolder, const std::string& imageSize = "32M");
    ~FrozenDisk();
    FrozenDisk(const FrozenDisk&) = delete;
    FrozenDisk& operator=(const FrozenDisk&) = delete;

    bool usable() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& mountFolder() const { return mountFolder_; }

    // True when the file system was frozen or thawed as asked.
    bool freeze();
    bool thaw();

private:
    bool run(const std::vector<std::string>& arguments, std::string* output = nullptr);

    const std::string image_;
    const std::string mountFolder_;
    std::string device_;
    std::string why_;
    bool mountedHere_ = false;  // to be unmounted
    bool mounted_ = false;      // and usable
    bool frozen_ = false;
};

}  // namespace testsupport
