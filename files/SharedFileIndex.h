#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// One index per media file for all the readers that have it open: the players of one file keep one
// key-frame index (FLV) or frame index (MP4) in memory, not one each. The index is counted: the last
// reader that lets go of it frees it; the table only remembers it (weakly).
//
// Kept indexes: an index whose side file could not be written (a read-only share) would be built again,
// and its save tried and refused again, by every later reader once the last one let go. The table holds
// such an index itself (keep), so that it outlives its readers: at most keptLimitBytes of them (what
// Index::memoryBytes says they hold), the least recently found making room.
//
// An index is found again only while the file is unchanged: same inode, size and modification time as
// when the index was made (a recording that grows, a file replaced by an upload, gets a new one). A kept
// index found so changed is let go of at once.
//
// Safe from any thread; an index, once published, is not changed (readers hold it as const). No
// file-system call is made under the table's lock.
template <class Index>
class SharedFileIndex {
public:
    // What the indexes kept of one kind hold at most in all.
    static constexpr size_t kKeptLimitBytes = size_t{64} << 20;

    explicit SharedFileIndex(size_t keptLimitBytes = kKeptLimitBytes) : m_keptLimitBytes(keptLimitBytes) {}
    SharedFileIndex(const SharedFileIndex&) = delete;
    SharedFileIndex& operator=(const SharedFileIndex&) = delete;

    // The file's inode, size and modification time now; false when it cannot be looked at.
    struct Stamp {
        uint64_t inode = 0;
        int64_t size = -1;
        int64_t modifiedNs = -1;
        bool operator==(const Stamp& other) const {
            return inode == other.inode && size == other.size && modifiedNs == other.modifiedNs;
        }
    };
    static bool stampOf(const std::string& path, Stamp* stamp) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return false;
        stamp->inode = static_cast<uint64_t>(info.st_ino);
        stamp->size = static_cast<int64_t>(info.st_size);
        stamp->modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        return true;
    }

    // The table of this kind of index for the process. Never destroyed: the disk threads that open files
    // for players may still run while the process exits.
    static SharedFileIndex& instance() {
        static SharedFileIndex* const table = new SharedFileIndex;
        return *table;
    }

    // The index another reader holds, or the table keeps, for the file as it is now; or null.
    std::shared_ptr<const Index> find(const std::string& path, const Stamp& stamp) {
        std::shared_ptr<const Index> changed;  // freed once the lock is let go
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_entries.find(path);
        if (found == m_entries.end()) return nullptr;
        Entry& entry = found->second;
        if (!(entry.stamp == stamp)) {
            changed = unkeepLocked(entry);
            return nullptr;
        }
        if (entry.kept) m_keptOrder.splice(m_keptOrder.begin(), m_keptOrder, entry.keptAt);
        return entry.index.lock();
    }

    // Offers a newly made index for the file; returns the one to use: an equal one published meanwhile
    // by another reader of the same file, else this one.
    std::shared_ptr<const Index> publish(const std::string& path, const Stamp& stamp, std::shared_ptr<const Index> index) {
        std::shared_ptr<const Index> changed;  // freed once the lock is let go
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry& entry = m_entries[path];
        if (entry.stamp == stamp) {
            if (std::shared_ptr<const Index> existing = entry.index.lock()) return existing;
        }
        // An index kept for the file is alive, so it was made before the file changed.
        changed = unkeepLocked(entry);
        entry.stamp = stamp;
        entry.index = index;
        dropExpired();
        return index;
    }

    // The index published for the file as it is now (`stamp`) is held by the table from now on, however
    // long no reader holds it, within the bound of the kept indexes; false when there is no such index
    // (the file changed meanwhile) or it is larger than that bound.
    bool keep(const std::string& path, const Stamp& stamp) {
        std::vector<std::shared_ptr<const Index>> dropped;  // freed once the lock is let go
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_entries.find(path);
        if (found == m_entries.end() || !(found->second.stamp == stamp)) return false;
        Entry& entry = found->second;
        if (entry.kept) return true;
        std::shared_ptr<const Index> index = entry.index.lock();
        if (!index || index->memoryBytes() > m_keptLimitBytes) return false;
        entry.keptBytes = index->memoryBytes();
        entry.kept = std::move(index);
        entry.keptAt = m_keptOrder.insert(m_keptOrder.begin(), path);
        m_keptBytes += entry.keptBytes;
        while (m_keptBytes > m_keptLimitBytes) {
            dropped.push_back(unkeepLocked(m_entries.find(m_keptOrder.back())->second));
        }
        return true;
    }

private:
    struct Entry {
        Stamp stamp;
        std::weak_ptr<const Index> index;
        // Held by the table (keep); then its place among the kept, the most recently found first.
        std::shared_ptr<const Index> kept;
        size_t keptBytes = 0;
        typename std::list<std::string>::iterator keptAt;
    };

    // Lets go of the entry's kept index, if any; returns it, to be freed after the lock.
    std::shared_ptr<const Index> unkeepLocked(Entry& entry) {
        if (!entry.kept) return nullptr;
        m_keptOrder.erase(entry.keptAt);
        m_keptBytes -= entry.keptBytes;
        entry.keptBytes = 0;
        return std::move(entry.kept);
    }

    // Files nobody reads any more are forgotten, so the table stays as large as the set of open files.
    void dropExpired() {
        if (m_entries.size() < 2 * m_sizeAfterDrop + 16) return;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            it = it->second.index.expired() ? m_entries.erase(it) : std::next(it);
        }
        m_sizeAfterDrop = m_entries.size();
    }

    const size_t m_keptLimitBytes;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;  // m_mutex
    size_t m_sizeAfterDrop = 0;                        // m_mutex
    std::list<std::string> m_keptOrder;                // m_mutex: the paths of the kept indexes, most recent first
    size_t m_keptBytes = 0;                            // m_mutex
};
