#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "http/FolderChangeWatch.h"

class OpenedFile;

// Open files kept for reuse by the requests of every loop: a request for a kept file costs no look at
// the file system (no lstat, stat, open, fstat or close), only a read of the change watch.
//
// An entry is the file a name resolved to, under the path the name gives without the file system
// (joinNameUnresolved), and lasts as long as nothing changes in the folders from the name's base down
// to the file's own (FolderChangeWatch): a change of the file's name in its folder, or of any folder on
// the way (renamed, deleted, a link swapped in), drops it; a lost change drops every entry. A file
// reached through a symbolic link or a second hard link could change without a change in those
// folders, and is not kept.
//
// Sharing: like an uncached open, a file being read holds a shared flock, so that a writer taking an
// exclusive one without waiting (File64) is refused while a reader sends from it. The kept descriptor
// holds the lock only while it has readers: the first reader takes it (refused while a writer holds the
// file, which then answers as a file that cannot be opened), the last lets it go. A reader is the file
// a request got and every copy of it, a file range in a send queue included.
//
// Bounds: at most `maxEntries` entries, the least recently used one without readers making room (with
// none, a new file is served without being kept); an entry dropped while read closes its descriptor
// when its last reader lets go. A file of up to `inlineBytes` is kept as its bytes, without a
// descriptor or a lock: at most maxEntries * inlineBytes of memory.
//
// Threads: safe from any thread; one lock guards the entries and the watch, and each entry's readers
// have a lock of their own (taken after the cache's), so a reader lets go without the cache's lock.
class OpenFileCache {
public:
    static constexpr size_t kDefaultEntries = 1024;

    struct Found {
        std::string path;                  // the file the name resolved to; "" when it names none
        std::shared_ptr<OpenedFile> file;  // null when that file could not be opened (a writer holds it)
    };

    OpenFileCache(size_t maxEntries, int64_t inlineBytes);
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The file of `path`, which is joinPath(base, name) for a name the caller checked. From the cache,
    // or else `resolve` runs (the path the name leads to now, found with the file system, or "" for
    // none), its path is opened (OpenedFile::open) and, when it is `path` itself, kept.
    Found open(const std::string& base, const std::string& path, const std::function<std::string()>& resolve);
    // How many files are kept.
    size_t size() const;

private:
    struct Entry;
    struct Watch {
        std::vector<std::string> folders;  // the paths it was asked for by, while they still name it
        int users = 0;                     // dependencies of entries, and fills under way
        uint64_t changes = 0;
        bool gone = false;                 // the kernel ended it (the folder was deleted)
        std::unordered_set<Entry*> dependents;
    };
    // The watches a file being resolved depends on, taken before it is resolved so that no change in
    // between goes unseen, with their change counts then.
    struct Fill {
        std::vector<std::pair<int, std::string>> dependencies;  // a watch and the name under it on the way
        std::vector<uint64_t> changes;
        uint64_t lostChanges = 0;
    };

    // The file of an entry that has counted one more reader, which lets go with the file's last copy.
    static std::shared_ptr<OpenedFile> leaseOf(std::shared_ptr<Entry> entry);

    // ---- under m_mutex ----
    void applyChangesLocked();
    void applyLocked(const FolderChangeWatch::Change& change);
    std::optional<Found> hitLocked(const std::string& path);
    std::optional<Fill> beginFillLocked(const std::string& base, const std::string& path);
    [[nodiscard]] bool unchangedLocked(const Fill& fill) const;
    void endFillLocked(const Fill& fill);
    [[nodiscard]] bool makeRoomLocked();
    std::shared_ptr<OpenedFile> insertLocked(const std::string& path, const Fill& fill, std::shared_ptr<OpenedFile> file);
    void dropLocked(Entry* entry);
    [[nodiscard]] int watchLocked(const std::string& folder, bool followLink);
    void releaseWatchLocked(int watch);

    const size_t m_maxEntries;
    const int64_t m_inlineBytes;
    mutable std::mutex m_mutex;
    FolderChangeWatch m_changes;                                       // m_mutex
    std::unordered_map<std::string, std::shared_ptr<Entry>> m_entries;  // m_mutex
    std::list<Entry*> m_recent;                                        // m_mutex; most recently used first
    std::unordered_map<int, Watch> m_watches;                          // m_mutex
    std::unordered_map<std::string, int> m_watchOf;                    // m_mutex; folder path -> watch
    uint64_t m_lostChanges = 0;                                        // m_mutex; kernel queue overflows
};
