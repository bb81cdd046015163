#include "netlib/RangePipe.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// What one call hands over at most: the rest of a 1 MiB turn in one go, where the system lets a pipe
// hold that much.
constexpr int kPipeBytes = 1 << 20;

}  // namespace

std::unique_ptr<RangePipe> RangePipe::open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    // Refused past the user's share of pipe memory: the pipe keeps its default size then.
    (void)fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    return std::unique_ptr<RangePipe>(new RangePipe(ends[0], ends[1]));
}

RangePipe::~RangePipe() {
    ::close(m_readEnd);
    ::close(m_writeEnd);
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
