#pragma once

#include "common/DiskWriterPool.h"

#include <cstdint>
#include <string>

// What a writer loses while its disk refuses it (a write refused, a file that has no room to open): the
// line that begins such a stretch, the items and their bytes dropped meanwhile, and the line that ends it
// once the disk takes the writer's items again, or the writer closes first (DiskWriterPool::Writer's two
// lines of an episode of drops). A recording and a time-shift hour each keep one, so that every writer
// says a refusing disk the same way.
//
// Used by one thread at a time (the writer's jobs).
class RefusedDrops {
public:
    explicit RefusedDrops(DiskWriterPool::Files files) : files_(files) {}

    // A stretch is under way: what comes is dropped until the writer can go on.
    bool active() const { return active_; }
    // Begins a stretch for the files `name`, with its line (`waitingBytes`: what the writer's queue holds).
    void begin(const std::string& name, int64_t waitingBytes);
    // An item of `bytes` is dropped.
    void note(int64_t bytes);
    // Ends a stretch under way with its line (`closed`: the writer closes while the disk still refuses);
    // nothing when none is.
    void end(const std::string& name, bool closed);

private:
    const DiskWriterPool::Files files_;
    bool active_ = false;
    int64_t dropped_ = 0;  // items dropped in the stretch
    int64_t droppedBytes_ = 0;
};
