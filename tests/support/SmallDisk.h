#pragma once

#include <string>

namespace testsupport {

// A small tmpfs of the test's own mounted on a folder while it lives (root only; mounted() says whether
// it is), let go of lazily, so that a server still holding a file there does not keep it. The test fills
// it as a disk fills up, with the data of a filler file or with files to the last inode, and frees it
// again.
class SmallDisk {
public:
    // `bytes` of data; `inodes` files and folders at most (0: tmpfs's own bound).
    SmallDisk(const std::string& folder, int bytes, int inodes = 0);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Writes a filler file until the disk refuses it for want of room: true once it has.
    bool fill();
    // Makes empty files until the disk has no inode left for another: true once it has none.
    bool useEveryInode();
    // Removes what fill and useEveryInode made.
    void free();

private:
    std::string folder_;
    bool mounted_ = false;
    int fillers_ = 0;
};

}  // namespace testsupport
