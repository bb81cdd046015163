/*
 * Raises the soft open-descriptor limit to the hard limit, or to the system cap in
 * /proc/sys/fs/nr_open when the hard limit is unlimited, and logs the outcome. The other functions
 * read the soft limit back as text or as a number. They also count open descriptors by polling
 * every number below that limit. The count depends on descriptorLimit, so it is -1 whenever that
 * is.
 */
#include "common/DescriptorLimit.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/Log.h"

namespace {

std::string limitText(rlim_t limit) {
    return limit == RLIM_INFINITY ? "unlimited" : std::to_string(static_cast<unsigned long long>(limit));
}

// The most descriptors the system lets a process have, which bounds any soft limit.
rlim_t systemMost() {
    std::ifstream file("/proc/sys/fs/nr_open");
    unsigned long long most = 0;
    // A missing, unreadable or zero value falls back to RLIM_INFINITY, matching the unlimited hard
    // limit.
    return file >> most && most > 0 ? static_cast<rlim_t>(most) : RLIM_INFINITY;
}

}  // namespace

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logWarn("open descriptors: the limit cannot be read (%s)", std::strerror(errno));
        return;
    }
    const rlim_t before = limit.rlim_cur;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? systemMost() : limit.rlim_max;
    const std::string targetName = limit.rlim_max == RLIM_INFINITY
                                       ? "the most the system allows (fs.nr_open; the hard limit is unlimited)"
                                       : "the hard limit";
    if (before == target) {
        logInfo("open descriptors: the limit is %s, %s", limitText(before).c_str(), targetName.c_str());
        return;
    }
    // rlim_max is left as read, so only the soft limit moves.
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logWarn("open descriptors: the limit stays %s: raising it to %s, %s, failed (%s)", limitText(before).c_str(),
                targetName.c_str(), limitText(target).c_str(), std::strerror(errno));
        return;
    }
    logInfo("open descriptors: the limit is %s, raised from %s to %s", limitText(target).c_str(),
            limitText(before).c_str(), targetName.c_str());
}

std::string descriptorLimitText() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "unknown";
    return limitText(limit.rlim_cur);
}

long long descriptorLimit() {
    rlimit limit{};
    // Both failure and an unlimited soft limit give -1, so callers cannot tell them apart.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<long long>(limit.rlim_cur);
}

int openDescriptorCount() {
    const long long limit = descriptorLimit();
    if (limit < 0) return -1;
    constexpr int kBlock = 4096;
    std::vector<pollfd> block(kBlock);
    int open = 0;
    // For a limit of 10000, blocks start at 0, 4096 and 8192, and the last holds 10000-8192=1808
    // numbers.
    for (long long first = 0; first < limit; first += kBlock) {
        const int count = static_cast<int>(std::min<long long>(kBlock, limit - first));
        for (int i = 0; i < count; ++i) block[static_cast<size_t>(i)] = pollfd{static_cast<int>(first + i), 0, 0};
        // With a timeout of 0 and no requested events, poll returns at once. Only POLLNVAL,
        // marking a number not open, is counted against.
        if (::poll(block.data(), static_cast<nfds_t>(count), 0) < 0) return -1;
        for (int i = 0; i < count; ++i) open += (block[static_cast<size_t>(i)].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    return open;
}
