/*
 * Exhausts the process's descriptors. It lowers the soft RLIMIT_NOFILE to the first free number
 * plus 64 and duplicates /dev/null until that fails, then closes `leftFree` copies. The destructor
 * closes every copy and restores the saved limit.
 */
#include "tests/support/DescriptorsUsedUp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace testsupport {

DescriptorsUsedUp::DescriptorsUsedUp(int leftFree) {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    const int open = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit lowered = previous_;
    // If /dev/null gets 10 under a limit of 1024, the limit becomes 74, so numbers up to 73 get
    // filled.
    lowered.rlim_cur = std::min<rlim_t>(previous_.rlim_cur, static_cast<rlim_t>(open) + 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    fillers_.push_back(open);
    // F_DUPFD from 0 takes the lowest free number each time, so the loop fills every gap until the
    // limit stops it.
    for (int copy; (copy = ::fcntl(open, F_DUPFD_CLOEXEC, 0)) != -1;) fillers_.push_back(copy);
    for (int i = 0; i < leftFree; ++i) freeOne();
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &previous_);
}

std::string DescriptorsUsedUp::limitText() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return std::to_string(now.rlim_cur);
}

void DescriptorsUsedUp::freeOne() {
    ::close(fillers_.back());
    fillers_.pop_back();
}

}  // namespace testsupport
