#include "tests/support/UnreadableFile.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace testsupport {

const char* unreadableName(Unreadable way) {
    switch (way) {
        case Unreadable::NoDescriptors:
            return "no descriptors";
        case Unreadable::Folder:
            return "a folder";
        case Unreadable::LinkLoop:
            return "a link loop";
    }
    return "";
}

std::string unreadableReason(Unreadable way) {
    switch (way) {
        case Unreadable::NoDescriptors:
            return std::string("cannot be opened: ") + std::strerror(EMFILE);
        case Unreadable::Folder:
            return "is not a regular file";
        case Unreadable::LinkLoop:
            return std::string("cannot be opened: ") + std::strerror(ELOOP);
    }
    return "";
}

ScarceDescriptors::ScarceDescriptors(int spare) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    // The limit lies just above the `spare` lowest descriptor numbers not in use: an open takes the
    // lowest free number, and fails once every number below the limit is taken.
    int limit = 0;
    for (int found = 0; found <= spare; ++limit) {
        if (::fcntl(limit, F_GETFD) == -1 && errno == EBADF) ++found;
    }
    rlimit scarce = saved_;
    scarce.rlim_cur = static_cast<rlim_t>(limit - 1);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
}

ScarceDescriptors::~ScarceDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

UnreadableFile::UnreadableFile(Unreadable way, std::string path, std::string bytes)
    : way_(way), path_(std::move(path)), bytes_(std::move(bytes)) {
    std::filesystem::remove_all(path_);
    switch (way_) {
        case Unreadable::NoDescriptors:
            writeWholeFile(path_, bytes_);
            break;
        case Unreadable::Folder:
            EXPECT_EQ(::mkdir(path_.c_str(), 0755), 0);
            break;
        case Unreadable::LinkLoop:
            EXPECT_EQ(::symlink(path_.c_str(), path_.c_str()), 0);
            break;
    }
}

UnreadableFile::~UnreadableFile() { std::filesystem::remove_all(path_); }

void UnreadableFile::whileUnreadable(const std::function<void()>& attempt, int spare) const {
    if (way_ != Unreadable::NoDescriptors) {
        attempt();
        return;
    }
    ScarceDescriptors scarce(spare);
    attempt();
}

std::string UnreadableFile::changes() const {
    std::string found;
    struct stat status {};
    const bool there = ::lstat(path_.c_str(), &status) == 0;
    switch (way_) {
        case Unreadable::NoDescriptors:
            if (!there || !S_ISREG(status.st_mode)) {
                found += "the file is gone; ";
            } else if (readWholeFile(path_) != bytes_) {
                found += "the file's bytes changed; ";
            }
            break;
        case Unreadable::Folder:
            if (!there || !S_ISDIR(status.st_mode)) found += "the folder is gone; ";
            break;
        case Unreadable::LinkLoop: {
            char target[PATH_MAX] = {};
            const ssize_t length = ::readlink(path_.c_str(), target, sizeof(target) - 1);
            if (!there || !S_ISLNK(status.st_mode) || length < 0 || path_ != std::string(target, size_t(length))) {
                found += "the link is gone; ";
            }
            break;
        }
    }
    if (::lstat((path_ + ".bak").c_str(), &status) == 0) found += "it was set aside; ";
    return found;
}

}  // namespace testsupport
