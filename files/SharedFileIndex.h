#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// One index per media file for all the readers that have it open: the players of one file keep one
// key-frame index (FLV) or frame index (MP4) in memory, not one each. The index is counted: the last
// reader that lets go of it frees it; the table only remembers it (weakly).
//
// An index is found again only while the file is unchanged: same inode, size and modification time as
// when the index was made (a recording that grows, a file replaced by an upload, gets a new one).
//
// Safe from any thread; an index, once published, is not changed (readers hold it as const).
template <class Index>
class SharedFileIndex {
public:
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

    // The index another reader holds for the file as it is now, or null.
    std::shared_ptr<const Index> find(const std::string& path, const Stamp& stamp) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_entries.find(path);
        if (found == m_entries.end() || !(found->second.stamp == stamp)) return nullptr;
        return found->second.index.lock();
    }

    // Offers a newly made index for the file; returns the one to use: an equal one published meanwhile
    // by another reader of the same file, else this one.
    std::shared_ptr<const Index> publish(const std::string& path, const Stamp& stamp, std::shared_ptr<const Index> index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry& entry = m_entries[path];
        if (entry.stamp == stamp) {
            if (std::shared_ptr<const Index> existing = entry.index.lock()) return existing;
        }
        entry.stamp = stamp;
        entry.index = index;
        dropExpired();
        return index;
    }

private:
    struct Entry {
        Stamp stamp;
        std::weak_ptr<const Index> index;
    };

    // Files nobody reads any more are forgotten, so the table stays as large as the set of open files.
    void dropExpired() {
        if (m_entries.size() < 2 * m_sizeAfterDrop + 16) return;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            it = it->second.index.expired() ? m_entries.erase(it) : std::next(it);
        }
        m_sizeAfterDrop = m_entries.size();
    }

    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;  // m_mutex
    size_t m_sizeAfterDrop = 0;                        // m_mutex
};
