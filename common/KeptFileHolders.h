#pragma once

#include <sys/types.h>

#include <memory>

// What this process keeps open with a shared lock while nobody reads it: the HTTP ports' open-file
// caches keep a served file locked between its requests. A writer of this process that is refused a
// file's exclusive lock (ShareLockedFile) asks them to let go of it, so that the process never refuses
// itself a file it only keeps: a file nobody reads at that moment is let go at once, on the writer's
// thread; a file being read stays refused, as it is to any writer.
//
// Threads: any. The holders answer from memory; what they let go of is unlocked after the list's lock
// is let go, on the asking thread (a writer's, which is a disk thread).
class KeptFileHolders {
public:
    class Holder {
    public:
        virtual ~Holder() = default;
        // The kept file of that device and inode when nobody reads it: taken out of the holder, and let go
        // of (its lock, and its descriptor once nothing else holds it) when the result is freed. Null when
        // the holder keeps no such file or someone reads it.
        virtual std::shared_ptr<void> takeUnread(dev_t device, ino_t inode) = 0;
    };

    // A holder is listed from add to remove; remove returns once no ask is using it.
    static void add(Holder* holder);
    static void remove(Holder* holder);
    // Asks every holder to let go of the file open at `descriptor`; true when one did, so that a lock
    // refused before may be taken now.
    [[nodiscard]] static bool letGoUnread(int descriptor);
};
