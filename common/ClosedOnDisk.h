#pragma once

#include "common/DiskWriterPool.h"

#include <memory>
#include <string>
#include <utility>

// Shares `object`, which holds a file open (a player's reader), among whatever may still use it, and
// destroys it, closing its file, by a call on the disk threads (DiskWriterPool::calls()) named `file` once
// the last holder lets go. The last holder may be an event loop (a player stopped there lets go of its
// task's step at once), which must not wait for a disk that does not answer, not even to close a file.
// Destroyed at once when the pool has no thread, or when `holdsFile` (if given) says that it opened
// nothing: a player replaced before its first read leaves no call waiting in the line of a disk that
// does not answer, however often it is replaced.
template <class T>
std::shared_ptr<T> closedOnDisk(std::string file, std::unique_ptr<T> object, bool (*holdsFile)(const T&) = nullptr) {
    return std::shared_ptr<T>(object.release(), [file = std::move(file), holdsFile](T* held) {
        if (holdsFile != nullptr && !holdsFile(*held)) {
            delete held;
            return;
        }
        if (!DiskWriterPool::calls().runCall(file, [held] { delete held; })) delete held;
    });
}
