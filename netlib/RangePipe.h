#pragma once

#include <cstdint>
#include <memory>

// The pipe through which a session's loop sends a file range held in memory (OpenedFile::memory)
// without copying its bytes: vmsplice hands their pages to the pipe, splice moves them on to the socket,
// which keeps a reference to each page until it is sent. So the bytes must never change once handed
// over (a copy's memory is read-only), and a page freed meanwhile stays the socket's until then.
//
// A range holds a pipe only while the pipe holds bytes the socket has not taken yet: an empty one goes
// back to its thread's pool (a loop's), for the next range that sends. A pool opens a few pipes at most;
// their two descriptors each are counted with the sessions' (SideDescriptors) and are opened only well
// clear of the reserve; a range that finds no pipe is copied to its socket by send.
//
// Threads: the session's, under its lock; take and giveBack on the thread that sends (its pool's).
class RangePipe {
public:
    // A pipe of up to 1 MiB (less where the system's limits give less); null, errno set, when none can be
    // had (no descriptor left clear of the reserve).
    static std::unique_ptr<RangePipe> open();
    // A pipe of this thread's pool, else a new one unless the pool has opened its most, descriptors are
    // short or a pipe was refused a moment ago; null when none.
    static std::shared_ptr<RangePipe> take(bool descriptorsShort);
    // An empty pipe back to this thread's pool, which keeps a few; closed beyond them and while
    // descriptors are short.
    static void giveBack(std::shared_ptr<RangePipe> pipe, bool descriptorsShort);
    ~RangePipe();
    RangePipe(const RangePipe&) = delete;
    RangePipe& operator=(const RangePipe&) = delete;

    // Sends up to `wanted` of the bytes at `bytes` (the range's next byte on): those the pipe holds from
    // an earlier call first, then those handed to it now. The bytes sent, or -1 with errno (EAGAIN: the
    // socket is full); `offered` is how many the pipe held for the socket, so that fewer sent means a full
    // socket.
    int64_t send(int socket, const char* bytes, int64_t wanted, int64_t& offered);
    // Whether it holds no bytes: the socket took all it was handed.
    bool empty() const { return m_held == 0; }

private:
    RangePipe(int readEnd, int writeEnd) : m_readEnd(readEnd), m_writeEnd(writeEnd) {}

    const int m_readEnd;
    const int m_writeEnd;
    int64_t m_held = 0;  // bytes handed to the pipe and not sent yet
};
