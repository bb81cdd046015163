#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/MemoryBudget.h"

// What a session's socket did not take of a file range's bytes that its loop read from the page cache, or
// that a disk thread read for it (DiskRangeRead): kept for the socket's next room rather than read again
// then, while the loops' budget of such bytes (EventLoops::keptRangeBytes) has room for them. A reader that
// has stalled holds them for as long as its socket has no room, so they are charged to its address: when the
// budget (or the address's share) is full, of the readers keeping bytes (of that address) and the one asking,
// the one whose socket has gone longest without taking any of its bytes gives way (MemoryBudget's order): it
// lets its bytes go and reads them again once its socket has room. So a reader whose socket has just taken
// part of a read keeps the rest, and one whose socket takes nothing however often it is tried (a kernel short
// of socket memory says a socket has room that a send then finds none in) takes no room from readers that
// went on since. Either way the file arrives whole: kept or read again, the bytes are the range's from its
// next byte on.
//
// The bytes stay in the buffer they were read into, the loop's or the disk thread's read's, which the object
// takes over (the loop makes itself another): no copy, and every kept read holds, and is charged, one buffer
// of kRangeReadBytes (rangeReadBuffer), so that what the readers keep is in blocks of one size that the
// allocator reuses. One object holds one read, from the moment its socket took part of it until it has taken
// all (the range then lets it go) or another reader took its room (the buffer is freed at once, on that
// reader's thread, and the object stays empty until the range looks at it again).
//
// Threads: keep, send and the destruction are the sending session's (under its lock); the buffer is let go of
// from whichever thread took its room. Lock order: the budget's charge is never asked under the object's own
// lock, since a charge may let go of another reader's buffer, under that one's lock.
class KeptRangeBytes : public std::enable_shared_from_this<KeptRangeBytes> {
public:
    // What the readers of all ports together may keep so, and what the readers of one address group (an
    // IPv4 address, an IPv6 /64) may keep of it: a quarter, as the other budgets of clients share out.
    static constexpr int64_t kBudgetBytes = int64_t{64} << 20;
    static int64_t shareOf(int64_t budgetBytes) { return budgetBytes / 4; }

    // Keeps the bytes from `from` to `to` of `buffer` (a rangeReadBuffer of a loop or a disk read), taking
    // the buffer over (`buffer` is null then), charged to the client at `address` (as log lines show it),
    // whose socket last took any of the range's bytes at `takenAtMs` (platform::nowMs). Null, the buffer
    // left to the caller, when the budget gives it no room: the range reads the bytes again then.
    static std::shared_ptr<KeptRangeBytes> keep(MemoryBudget& budget, const std::string& address,
                                                std::unique_ptr<char[]>& buffer, size_t from, size_t to,
                                                int64_t takenAtMs);
    ~KeptRangeBytes() = default;
    KeptRangeBytes(const KeptRangeBytes&) = delete;
    KeptRangeBytes& operator=(const KeptRangeBytes&) = delete;

    // Sends up to `wanted` of the bytes not sent yet to the socket, as ::send does (MSG_NOSIGNAL): what
    // send returned, and in `offered` how many it was given, so that fewer sent means a full socket. 0
    // offered, and nothing sent, when they were let go of before their room came.
    ssize_t send(int socket, int64_t wanted, int64_t& offered);
    // Whether nothing is left to send: the socket has taken every byte, or they were let go of.
    bool finished() const;

private:
    KeptRangeBytes(MemoryBudget& budget, const std::string& address);
    // Another reader took their room: the buffer goes back at once.
    void letGo();

    mutable std::mutex m_mutex;
    std::unique_ptr<char[]> m_buffer;  // m_mutex: null once let go of
    size_t m_next = 0;                 // m_mutex: the first byte of m_buffer not sent yet
    size_t m_end = 0;                  // m_mutex
    // Last, so that it is gone before the buffer: once it has given its charge back, nobody lets it go.
    MemoryBudget::Holder m_holder;
};
