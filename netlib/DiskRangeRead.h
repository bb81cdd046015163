#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class OpenedFile;

// The most bytes of a file range read at once: by a loop from the page cache into its own buffer, by a
// disk thread into a buffer of the range's (DiskRangeRead), or by a delivery on a disk thread before its
// reply's head goes. A range whose socket does not take all of a loop's or a disk thread's read keeps
// that read's buffer until it does, within a budget (KeptRangeBytes): the bound keeps that buffer small.
constexpr int kRangeReadBytes = 256 * 1024;

// A buffer for one read of a range, a loop's or a disk thread's: all of one size, so that the buffers
// the ranges keep (KeptRangeBytes) are blocks that the allocator reuses.
inline std::unique_ptr<char[]> rangeReadBuffer() { return std::unique_ptr<char[]>(new char[kRangeReadBytes]); }

// Bytes of a file range that a session's loop could not send without waiting: a disk thread of the
// file's file system (DiskWriterPool::calls(), the job named by the file) reads them into memory, and
// the loop sends them from there, so that the socket is still written by its loop only and a disk that
// does not answer holds that thread, in its file system's share, and no loop. The client waits for the
// read no longer than for a request's call (DiskWriterPool::runCallOrGiveUp): a read given up arrives as
// failed, which ends the session, and what the job reads when its disk lets it return is dropped. The
// loop offers a read that arrived to the socket once, and then lets go of it: what the socket did not
// take is kept as a loop's read is (KeptRangeBytes takes the buffer over), or read again.
//
// Threads: the disk thread (or, for a read given up, the disk threads' periodic step) fills `bytes`,
// `length` and `error` and then sets `done`; from then on only the loop that sends the range touches the
// object.
struct DiskRangeRead {
    // Reads up to `length` bytes (at most kRangeReadBytes) of `file` from `offset` on a disk thread, which
    // calls `arrived` once they are in the result (or once the read was given up); null, with nothing
    // started, when the pool has no thread. The job holds the file and what it reads, so that a session
    // that ends meanwhile leaves them to it.
    static std::shared_ptr<DiskRangeRead> start(std::shared_ptr<OpenedFile> file, int64_t offset, int length,
                                                std::function<void()> arrived);
    // Reads up to `length` bytes of `file` from `offset` into `into` on the calling disk thread, as a read
    // of a range is made there (the test hook of a mount that does not answer reads holds it first):
    // OpenedFile::readAt's answer.
    static int readOnDisk(const OpenedFile& file, int64_t offset, void* into, int length);

    std::atomic<bool> done{false};
    std::unique_ptr<char[]> bytes;  // a rangeReadBuffer(); null for a read that failed
    int length = 0;                 // the bytes read: fewer than asked only at the end of the file
    int error = 0;                  // the errno of a read that failed (EIO for one given up)
};
