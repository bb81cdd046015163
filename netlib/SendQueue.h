#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

class IoBuffer;
class KeptRangeBytes;
class OpenedFile;
class RangePipe;
class SharedBytes;
struct DiskRangeRead;

// A range of a file that the session's loop sends: a paced one a piece at a time with a pause before
// each, an unpaced one as much as the socket takes per call. The loop sends only what it can without
// waiting for a disk (IoSession::sendRangePartLocked); a disk thread reads the rest.
struct FileRange {
    std::shared_ptr<OpenedFile> file;
    int64_t next = 0;  // the next byte of the file to send
    int64_t end = 0;
    int pieceBytes = 0;  // paced ranges only
    int pauseMs = 0;
    int pieceLeft = 0;  // bytes of the current piece still to send (paced ranges)
    // The bytes from `next` on that a disk thread reads or has read for the loop; null when none.
    std::shared_ptr<DiskRangeRead> diskRead;
    // The pipe that hands the bytes of a file held in memory to the socket; null until the first send.
    std::shared_ptr<RangePipe> pipe;
    // The bytes from `next` on that the loop read from the page cache, or a disk thread read, and the
    // socket has not taken yet: sent at its next room rather than read again, unless they were let go of
    // meanwhile; null when none.
    std::shared_ptr<KeptRangeBytes> kept;
    // When the socket last took any of the range's bytes, or when it was queued (platform::nowMs's clock).
    int64_t takenAtMs = 0;

    int64_t remaining() const { return end - next; }
};

// One piece of a session's output: either a buffer of its own, or a few bytes of its own (a header that
// only this session sends) followed by a slice of bytes shared with other sessions, or a file range.
// The entry owns its buffer, one reference to the shared bytes and its file range.
struct SendEntry {
    static constexpr int kMaxHead = 22;

    IoBuffer* buffer = nullptr;
    SharedBytes* shared = nullptr;
    FileRange* range = nullptr;
    int sharedNext = 0;  // the next byte of the shared slice still to send
    int sharedEnd = 0;
    int64_t tick = 0;    // when it was queued
    uint64_t serial = 0; // how many entries the session had queued before it
    uint8_t headNext = 0;
    uint8_t headEnd = 0;
    uint8_t head[kMaxHead];

    // Bytes of a buffer or shared slice not sent yet; 0 for a file range, whose bytes the session
    // counts apart.
    int remaining() const;
    // Up to two parts of what remains of a buffer or shared slice; returns how many.
    int gather(iovec* parts);
    // Marks up to `count` bytes as sent; returns how many of them this entry did not take.
    int64_t consume(int64_t count);
    // Frees the buffer and the file range and gives the references back.
    void dispose();
};

// A session's send queue: first in, first out, growing as needed. An empty queue that grew large gives
// its storage back, so a session that is idle holds at most a few entries' worth. Not locked: the
// session's mutex guards it.
class SendQueue {
public:
    SendQueue() = default;
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    int size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    SendEntry& at(int index) { return m_entries[(m_head + index) & (m_capacity - 1)]; }
    // Takes the entry's buffer and reference.
    void push(const SendEntry& entry);
    // Drops the first entry without disposing of it (the caller did).
    void popFront();
    // Disposes of every entry from `first` on.
    void truncate(int first);

private:
    void grow();

    std::unique_ptr<SendEntry[]> m_entries;
    int m_capacity = 0;  // a power of two, or 0
    int m_head = 0;
    int m_count = 0;
};
