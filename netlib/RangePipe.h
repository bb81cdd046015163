#pragma once

#include <cstdint>
#include <memory>

// The pipe through which a session's loop sends a file range held in memory (OpenedFile::memory)
// without copying its bytes: vmsplice hands their pages to the pipe, splice moves them on to the socket,
// which keeps a reference to each page until it is sent. So the bytes must never change once handed
// over (a copy's memory is read-only), and a page freed meanwhile stays the socket's until then.
//
// Threads: the session's, under its lock.
class RangePipe {
public:
    // A pipe of up to 1 MiB (less where the system's limits give less); null, errno set, when none can be
    // had (no descriptor left).
    static std::unique_ptr<RangePipe> open();
    ~RangePipe();
    RangePipe(const RangePipe&) = delete;
    RangePipe& operator=(const RangePipe&) = delete;

    // Sends up to `wanted` of the bytes at `bytes` (the range's next byte on): those the pipe holds from
    // an earlier call first, then those handed to it now. The bytes sent, or -1 with errno (EAGAIN: the
    // socket is full); `offered` is how many the pipe held for the socket, so that fewer sent means a full
    // socket.
    int64_t send(int socket, const char* bytes, int64_t wanted, int64_t& offered);

private:
    RangePipe(int readEnd, int writeEnd) : m_readEnd(readEnd), m_writeEnd(writeEnd) {}

    const int m_readEnd;
    const int m_writeEnd;
    int64_t m_held = 0;  // bytes handed to the pipe and not sent yet
};
