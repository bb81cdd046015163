/*
 * Counts drops and their bytes while a disk refuses writes, between one start line and one end
 * line.
 */
#include "common/RefusedDrops.h"

void RefusedDrops::begin(const std::string& name, int64_t waitingBytes) {
    DiskWriterPool::Writer::logDropsStart(files_, name, DiskWriterPool::DropCause::kDiskRefused, waitingBytes);
    active_ = true;
    dropped_ = 0;
    droppedBytes_ = 0;
}

void RefusedDrops::note(int64_t bytes) {
    ++dropped_;
    droppedBytes_ += bytes;
}

void RefusedDrops::end(const std::string& name, bool closed) {
    // An end without a begin logs nothing.
    if (!active_) return;
    DiskWriterPool::Writer::logDropsEnd(files_, name, dropped_, droppedBytes_, closed);
    active_ = false;
}
