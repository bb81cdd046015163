/*
 * Mounts a tmpfs bounded in bytes, and in inodes when asked, on a folder, and detaches it lazily
 * on destruction. fill and useEveryInode make files under one shared prefix until the filesystem
 * refuses; each reports whether the refusal was ENOSPC. free removes only the files with that
 * prefix.
 */
#include "tests/support/SmallDisk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// What fill and useEveryInode name their files with, so that free finds them.
constexpr const char* kFillerPrefix = "filler-";

}  // namespace

SmallDisk::SmallDisk(const std::string& folder, int bytes, int inodes) : folder_(folder) {
    std::filesystem::create_directories(folder);
    std::string options = "size=" + std::to_string(bytes);
    // 0 leaves the inode bound out: SmallDisk(f, 65536, 4) mounts with "size=65536,nr_inodes=4".
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
    std::FILE* file = std::fopen((folder_ + "/" + kFillerPrefix + std::to_string(++fillers_)).c_str(), "wb");
    // An open refused for lack of room or inodes still counts as full; any other error gives
    // false.
    if (file == nullptr) return errno == ENOSPC;
    const std::vector<char> block(4096, 'x');
    // Unbuffered, so that the refusal comes from the write that met it.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // Cleared so that a write ending for some other reason does not read a stale ENOSPC.
    errno = 0;
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    const bool full = errno == ENOSPC;
    std::fclose(file);
    return full;
}

bool SmallDisk::useEveryInode() {
    for (int i = 0;; ++i) {
        // Names restart at 0 on each call; reopening an existing name only truncates it and takes
        // no new inode.
        std::FILE* file = std::fopen((folder_ + "/" + kFillerPrefix + "inode-" + std::to_string(i)).c_str(), "wb");
        if (file == nullptr) return errno == ENOSPC;
        std::fclose(file);
    }
}

void SmallDisk::free() {
    std::error_code ignored;
    // The error_code form ends the loop quietly, without throwing, when the folder cannot be
    // listed.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
        if (entry.path().filename().string().rfind(kFillerPrefix, 0) == 0) std::filesystem::remove(entry.path(), ignored);
    }
}

}  // namespace testsupport
