#pragma once

#include <atomic>

// The descriptors that sessions hold beside their sockets: the pipes through which the ranges of files
// held in memory go to their sockets (RangePipe). The descriptor shortage counts them with the sessions
// (DescriptorShortage), so that sessions taken on before a shortage cannot eat the reserve later by
// opening them; and none is ever taken from the reserve: a pipe is opened only below twice the reserve
// (a range without one is copied to its socket by send), since a pipe only saves a copy. Safe from any
// thread.
class SideDescriptors {
public:
    // The descriptors just opened (`fds`, `count` of them) are counted when each lies below the bound;
    // otherwise they are closed again and false returned, errno EMFILE.
    static bool admit(const int* fds, int count);
    // Closes a descriptor that admit counted.
    static void close(int fd);
    // How many are open now.
    static int held() { return s_held.load(std::memory_order_relaxed); }

private:
    static std::atomic<int> s_held;
};
