#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Changes in watched folders (inotify), for keeping what was learnt from the file system (an open file,
// a resolved path) only as long as nothing in its folders has changed. One descriptor for every watch,
// read without blocking: whoever keeps the knowledge drains it before using any, or asks first whether
// anything is queued at all (pending), which takes nothing from the queue.
//
// Reported: a name in the folder created, deleted, moved in or out, written, closed after writing, or
// its attributes changed; the folder itself deleted, moved or its attributes changed. Not reported:
// opening and reading, which the server's own reads cause all the time.
//
// Threads: not locked. add, remove and pending may run on any thread, beside each other and beside one
// drain at a time.
class FolderChangeWatch {
public:
    struct Change {
        int watch;         // the folder's watch; -1 when changes were lost (the kernel's queue overflowed)
        uint32_t mask;     // IN_* bits
        std::string name;  // the name in the folder, "" for the folder itself
    };

    FolderChangeWatch();
    ~FolderChangeWatch();
    FolderChangeWatch(const FolderChangeWatch&) = delete;
    FolderChangeWatch& operator=(const FolderChangeWatch&) = delete;

    // False when the kernel refused a descriptor: nothing can be watched then.
    bool usable() const { return m_descriptor >= 0; }
    // The watch of the folder at `path`, or -1 (no such folder, the watch limit reached). With
    // `followLink` false a symbolic link is refused rather than followed. Watching a folder twice gives
    // the same watch.
    [[nodiscard]] int add(const std::string& path, bool followLink);
    void remove(int watch);
    // Whether a change is queued that no drain has taken yet.
    [[nodiscard]] bool pending() const;
    // Hands every change reported so far to `each`, in order, without waiting for more.
    void drain(const std::function<void(const Change&)>& each);

private:
    int m_descriptor;
};
