#include "netlib/RangePipe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "netlib/SideDescriptors.h"
#include "platform/Clock.h"

namespace {

// What one call hands over at most: the rest of a 1 MiB turn in one go, where the system lets a pipe
// hold that much.
constexpr int kPipeBytes = 1 << 20;
// The pipes a thread's pool opens at most, lent to ranges or idle: a loop sends one range at a time,
// and a range holds its pipe past its send only while the socket is full, so beyond these a slow reader
// is sent copies rather than a pair of descriptors each.
constexpr int kPoolPipes = 4;
// The idle pipes the pool keeps for the ranges it sends next.
constexpr size_t kPooled = 2;
// After a pipe was refused, none is opened for a while: each try would make a pipe and close it again.
constexpr int64_t kRefusedMs = 1000;

struct Pool {
    std::vector<std::shared_ptr<RangePipe>> idle;
    // The pool's pipes open now: a range dropped with bytes in its pipe may close it on another thread,
    // even after this one has ended.
    std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
    int64_t refusedUntil = 0;
};

thread_local Pool t_pool;

}  // namespace

std::unique_ptr<RangePipe> RangePipe::open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0 || !SideDescriptors::admit(ends, 2)) {
        return nullptr;
    }
    // Refused past the user's share of pipe memory: the pipe keeps its default size then.
    (void)fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    return std::unique_ptr<RangePipe>(new RangePipe(ends[0], ends[1]));
}

std::shared_ptr<RangePipe> RangePipe::take(bool descriptorsShort) {
    Pool& pool = t_pool;
    if (!pool.idle.empty()) {
        std::shared_ptr<RangePipe> pipe = std::move(pool.idle.back());
        pool.idle.pop_back();
        return pipe;
    }
    if (descriptorsShort || pool.open->load() >= kPoolPipes || platform::nowMs() < pool.refusedUntil) return nullptr;
    std::unique_ptr<RangePipe> pipe = open();
    if (!pipe) {
        pool.refusedUntil = platform::nowMs() + kRefusedMs;
        return nullptr;
    }
    pool.open->fetch_add(1);
    return std::shared_ptr<RangePipe>(pipe.release(), [open = pool.open](RangePipe* closed) {
        delete closed;
        open->fetch_sub(1);
    });
}

void RangePipe::giveBack(std::shared_ptr<RangePipe> pipe, bool descriptorsShort) {
    if (!descriptorsShort && pipe->empty() && t_pool.idle.size() < kPooled) t_pool.idle.push_back(std::move(pipe));
}

RangePipe::~RangePipe() {
    SideDescriptors::close(m_readEnd);
    SideDescriptors::close(m_writeEnd);
}

int64_t RangePipe::send(int socket, const char* bytes, int64_t wanted, int64_t& offered) {
    const int64_t toHold = std::min<int64_t>(wanted, kPipeBytes);
    if (m_held < toHold) {
        iovec part{const_cast<char*>(bytes) + m_held, static_cast<size_t>(toHold - m_held)};
        ssize_t handed;
        do {
            handed = vmsplice(m_writeEnd, &part, 1, SPLICE_F_NONBLOCK);
        } while (handed < 0 && errno == EINTR);
        // A full pipe (EAGAIN) sends what it holds.
        if (handed < 0 && (errno != EAGAIN || m_held == 0)) return -1;
        if (handed > 0) m_held += handed;
    }
    offered = m_held;
    const ssize_t sent = splice(m_readEnd, nullptr, socket, nullptr, static_cast<size_t>(m_held),
                                SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (sent > 0) m_held -= sent;
    return sent;
}
