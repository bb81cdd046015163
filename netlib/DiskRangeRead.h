#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class OpenedFile;

// Bytes of a file range that a session's loop could not send without waiting: a disk thread of the
// file's file system (DiskWriterPool::calls(), the job named by the file) reads them into memory, and
// the loop sends them from there, so that the socket is still written by its loop only and a disk that
// does not answer holds that thread, in its file system's share, and no loop.
//
// Threads: the disk thread fills `bytes` and `error` and then sets `done`; from then on only the loop
// that sends the range touches the object.
struct DiskRangeRead {
    // Reads up to `length` bytes of `file` from `offset` on a disk thread, which calls `arrived` once they
    // are in the result; null, with nothing started, when the pool has no thread. The job holds the file
    // and the result, so that a session that ends meanwhile leaves them to it.
    static std::shared_ptr<DiskRangeRead> start(std::shared_ptr<OpenedFile> file, int64_t offset, int length,
                                                std::function<void()> arrived);

    std::atomic<bool> done{false};
    std::string bytes;  // fewer than asked only at the end of the file
    int error = 0;      // the errno of a read that failed
    size_t sent = 0;    // the loop's: how many of `bytes` it has sent
};
