#include "http/OpenFileCache.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include "common/PathJoin.h"
#include "netlib/OpenedFile.h"

struct OpenFileCache::Entry {
    Entry(std::string filePath, std::shared_ptr<OpenedFile> opened) : path(std::move(filePath)), file(std::move(opened)) {}

    // One more reader; the first takes the shared lock. 0 when a writer holds the file, else the readers.
    int acquire() {
        std::lock_guard<std::mutex> lock(readersMutex);
        if (readers == 0 && !file->lockShared()) return 0;
        return ++readers;
    }
    void release() {
        std::lock_guard<std::mutex> lock(readersMutex);
        if (--readers == 0) file->unlock();
    }
    bool idle() {
        std::lock_guard<std::mutex> lock(readersMutex);
        return readers == 0;
    }

    const std::string path;
    const std::shared_ptr<OpenedFile> file;
    // The cache's lock guards these.
    std::vector<std::pair<int, std::string>> dependencies;
    std::list<Entry*>::iterator recent;
    bool dropped = false;

    std::mutex readersMutex;
    int readers = 0;  // readersMutex
};

namespace {

// The folders a file under `base` depends on, from the base down to the file's own, each with the name
// under it on the way to the file; nothing when the name has an empty or "." component, whose folders
// would not be the ones the path names.
std::optional<std::vector<std::pair<std::string, std::string>>> foldersOf(const std::string& base, const std::string& path) {
    const std::string prefix = joinPath(base, "");
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> folders;
    std::string folder = base;
    size_t start = prefix.size();
    for (;;) {
        const size_t slash = path.find('/', start);
        std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name.empty() || name == ".") return std::nullopt;
        folders.emplace_back(folder, name);
        if (slash == std::string::npos) return folders;
        folder = path.substr(0, slash);
        start = slash + 1;
    }
}

// Whether what the path names is a regular file of one name: a symbolic link, or a file with a second
// hard link, can change through a folder that is not watched.
bool isPlainFile(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

}  // namespace

std::shared_ptr<OpenedFile> OpenFileCache::leaseOf(std::shared_ptr<Entry> entry) {
    // A reader of the entry's file: the file handed out shares this object's count, so the reader lets
    // go when the last copy of the file does (a file range's, once it is sent).
    struct Lease {
        explicit Lease(std::shared_ptr<Entry> held) : entry(std::move(held)) {}
        ~Lease() { entry->release(); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        const std::shared_ptr<Entry> entry;
    };
    OpenedFile* file = entry->file.get();
    return std::shared_ptr<OpenedFile>(std::make_shared<Lease>(std::move(entry)), file);
}

OpenFileCache::OpenFileCache(size_t maxEntries, int64_t inlineBytes) : m_maxEntries(maxEntries), m_inlineBytes(inlineBytes) {}

OpenFileCache::~OpenFileCache() = default;

size_t OpenFileCache::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

OpenFileCache::Found OpenFileCache::open(const std::string& base, const std::string& path,
                                         const std::function<std::string()>& resolve) {
    std::optional<Fill> fill;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_changes.usable()) {
            // A writer's change is queued by the time its call returns, but no loop may have read it yet:
            // reading the queue here is what makes the next request see it.
            applyChangesLocked();
            if (std::optional<Found> found = hitLocked(path)) return *found;
            fill = beginFillLocked(base, path);
        }
    }
    Found found;
    found.path = resolve();
    if (!found.path.empty()) found.file = OpenedFile::open(found.path);
    if (!fill) return found;
    std::shared_ptr<OpenedFile> kept;
    if (found.file && found.path == path && isPlainFile(path)) {
        kept = found.file;
        if (kept->size() <= m_inlineBytes) kept = OpenedFile::inMemory(*found.file);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (kept) {
        applyChangesLocked();
        if (unchangedLocked(*fill) && m_entries.count(path) == 0 && makeRoomLocked()) {
            found.file = insertLocked(path, *fill, std::move(kept));
        }
    }
    endFillLocked(*fill);
    return found;
}

void OpenFileCache::applyChangesLocked() {
    m_changes.drain([this](const FolderChangeWatch::Change& change) { applyLocked(change); });
}

void OpenFileCache::applyLocked(const FolderChangeWatch::Change& change) {
    if (change.watch < 0) {
        ++m_lostChanges;
        while (!m_recent.empty()) dropLocked(m_recent.front());
        return;
    }
    auto found = m_watches.find(change.watch);
    if (found == m_watches.end()) return;  // a watch let go of, whose last changes were still queued
    Watch& watch = found->second;
    ++watch.changes;
    const bool folderItself = change.name.empty() || (change.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
    if ((change.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        // Its paths no longer name this folder.
        for (const std::string& folder : watch.folders) m_watchOf.erase(folder);
        watch.folders.clear();
    }
    if ((change.mask & IN_IGNORED) != 0) watch.gone = true;
    std::vector<Entry*> stale;
    for (Entry* entry : watch.dependents) {
        if (folderItself) {
            stale.push_back(entry);
            continue;
        }
        for (const auto& dependency : entry->dependencies) {
            if (dependency.first == change.watch && dependency.second == change.name) {
                stale.push_back(entry);
                break;
            }
        }
    }
    // Dropping the last dependent may let go of the watch itself: `watch` is not used afterwards.
    for (Entry* entry : stale) dropLocked(entry);
}

std::optional<OpenFileCache::Found> OpenFileCache::hitLocked(const std::string& path) {
    auto found = m_entries.find(path);
    if (found == m_entries.end()) return std::nullopt;
    std::shared_ptr<Entry> entry = found->second;
    const int readers = entry->acquire();
    if (readers == 0) {
        // A writer holds the file: answered as a file that cannot be opened, and looked at anew next time.
        dropLocked(entry.get());
        return Found{path, nullptr};
    }
    if (readers == 1 && entry->file->descriptor() >= 0) {
        // A writer may have changed the file and let go of it between the read of the changes above and
        // the lock: its change is queued by now.
        applyChangesLocked();
        if (entry->dropped) {
            entry->release();
            return std::nullopt;
        }
    }
    m_recent.splice(m_recent.begin(), m_recent, entry->recent);
    return Found{path, leaseOf(std::move(entry))};
}

std::optional<OpenFileCache::Fill> OpenFileCache::beginFillLocked(const std::string& base, const std::string& path) {
    const auto folders = foldersOf(base, path);
    if (!folders) return std::nullopt;
    Fill fill;
    fill.lostChanges = m_lostChanges;
    for (size_t i = 0; i < folders->size(); ++i) {
        // The base is the server's own root and may be reached through a link; below it, a link could
        // lead anywhere, so it is not followed (and the file is served without being kept).
        const int watch = watchLocked((*folders)[i].first, i == 0);
        if (watch < 0) {
            endFillLocked(fill);
            return std::nullopt;
        }
        fill.dependencies.emplace_back(watch, (*folders)[i].second);
        fill.changes.push_back(m_watches[watch].changes);
    }
    return fill;
}

bool OpenFileCache::unchangedLocked(const Fill& fill) const {
    if (fill.lostChanges != m_lostChanges) return false;
    for (size_t i = 0; i < fill.dependencies.size(); ++i) {
        const Watch& watch = m_watches.at(fill.dependencies[i].first);
        if (watch.gone || watch.changes != fill.changes[i]) return false;
    }
    return true;
}

void OpenFileCache::endFillLocked(const Fill& fill) {
    for (const auto& dependency : fill.dependencies) releaseWatchLocked(dependency.first);
}

bool OpenFileCache::makeRoomLocked() {
    if (m_entries.size() < m_maxEntries) return true;
    for (auto it = m_recent.rbegin(); it != m_recent.rend(); ++it) {
        if ((*it)->idle()) {
            dropLocked(*it);
            return true;
        }
    }
    return false;
}

std::shared_ptr<OpenedFile> OpenFileCache::insertLocked(const std::string& path, const Fill& fill,
                                                        std::shared_ptr<OpenedFile> file) {
    auto entry = std::make_shared<Entry>(path, std::move(file));
    entry->dependencies = fill.dependencies;
    for (const auto& dependency : entry->dependencies) {
        Watch& watch = m_watches.at(dependency.first);
        ++watch.users;
        watch.dependents.insert(entry.get());
    }
    m_recent.push_front(entry.get());
    entry->recent = m_recent.begin();
    m_entries.emplace(path, entry);
    // The filling request is the first reader: its opened file holds the shared lock already.
    (void)entry->acquire();
    return leaseOf(std::move(entry));
}

void OpenFileCache::dropLocked(Entry* entry) {
    if (entry->dropped) return;
    entry->dropped = true;
    m_recent.erase(entry->recent);
    for (const auto& dependency : entry->dependencies) {
        m_watches.at(dependency.first).dependents.erase(entry);
        releaseWatchLocked(dependency.first);
    }
    // Last: this may free the entry, when no reader holds it.
    m_entries.erase(m_entries.find(entry->path));
}

int OpenFileCache::watchLocked(const std::string& folder, bool followLink) {
    auto known = m_watchOf.find(folder);
    int watch = known != m_watchOf.end() ? known->second : m_changes.add(folder, followLink);
    if (watch < 0) return -1;
    Watch& state = m_watches[watch];
    if (known == m_watchOf.end()) {
        m_watchOf[folder] = watch;
        state.folders.push_back(folder);
    }
    ++state.users;
    return watch;
}

void OpenFileCache::releaseWatchLocked(int watch) {
    auto found = m_watches.find(watch);
    if (--found->second.users > 0) return;
    for (const std::string& folder : found->second.folders) m_watchOf.erase(folder);
    if (!found->second.gone) m_changes.remove(watch);
    m_watches.erase(found);
}
