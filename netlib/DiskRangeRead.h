#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class OpenedFile;

// The most bytes of a file range read at once: by a loop from the page cache into its own buffer, by a
// disk thread into a range's memory (DiskRangeRead), or by a delivery on a disk thread before its reply's
// head goes. A range whose socket does not take all of a loop's read keeps the loop's buffer until it
// does, within a budget (KeptRangeBytes): the bound keeps that buffer small.
constexpr int kRangeReadBytes = 256 * 1024;

// Bytes of a file range that a session's loop could not send without waiting: a disk thread of the
// file's file system (DiskWriterPool::calls(), the job named by the file) reads them into memory, and
// the loop sends them from there, so that the socket is still written by its loop only and a disk that
// does not answer holds that thread, in its file system's share, and no loop. The client waits for the
// read no longer than for a request's call (DiskWriterPool::runCallOrGiveUp): a read given up arrives as
// failed, which ends the session, and what the job reads when its disk lets it return is dropped.
//
// Threads: the disk thread (or, for a read given up, the disk threads' periodic step) fills `bytes` and
// `error` and then sets `done`; from then on only the loop that sends the range touches the object.
struct DiskRangeRead {
    // Reads up to `length` bytes of `file` from `offset` on a disk thread, which calls `arrived` once they
    // are in the result (or once the read was given up); null, with nothing started, when the pool has no
    // thread. The job holds the file and what it reads, so that a session that ends meanwhile leaves them
    // to it.
    static std::shared_ptr<DiskRangeRead> start(std::shared_ptr<OpenedFile> file, int64_t offset, int length,
                                                std::function<void()> arrived);
    // Reads up to `length` bytes of `file` from `offset` into `into` on the calling disk thread, as a read
    // of a range is made there (the test hook of a mount that does not answer reads holds it first):
    // OpenedFile::readAt's answer.
    static int readOnDisk(const OpenedFile& file, int64_t offset, void* into, int length);

    std::atomic<bool> done{false};
    std::string bytes;  // fewer than asked only at the end of the file
    int error = 0;      // the errno of a read that failed (EIO for one given up)
    size_t sent = 0;    // the loop's: how many of `bytes` it has sent
};
