#include "netlib/SideDescriptors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/DescriptorLimit.h"
#include "netlib/DescriptorShortage.h"

std::atomic<int> SideDescriptors::s_held{0};

bool SideDescriptors::admit(const int* fds, int count) {
    const long long limit = descriptorLimit();
    if (limit >= 0) {
        // A new descriptor gets the lowest free number, so every number below the highest one is in use.
        const int highest = *std::max_element(fds, fds + count);
        const long long kept = 2LL * DescriptorShortage::reserveOf(limit);
        if (highest >= limit - kept) {
            for (int i = 0; i < count; ++i) ::close(fds[i]);
            errno = EMFILE;
            return false;
        }
    }
    s_held.fetch_add(count, std::memory_order_relaxed);
    return true;
}

void SideDescriptors::close(int fd) {
    ::close(fd);
    s_held.fetch_sub(1, std::memory_order_relaxed);
}
