#include "http/OpenFileCache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "common/DiskWriterPool.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "netlib/DescriptorShortage.h"
#include "netlib/EventLoops.h"
#include "netlib/OpenedFile.h"
#include "platform/Clock.h"

struct OpenFileCache::Entry {
    Entry(std::string filePath, std::shared_ptr<OpenedFile> opened) : path(std::move(filePath)), file(std::move(opened)) {}

    // How a reader came to the file.
    enum class Acquired {
        kRefused,  // a writer holds the file
        kJoined,   // beside other readers (the cache's hold among them), or a file held in memory
        kLocked,   // the first reader: it took the shared lock
    };
    // One more reader; a first one of a descriptor takes the shared lock, unless the lock is still held
    // (the job that lets it go has not run yet). On the disk threads only (`open`): on a network mount a
    // lock call asks the server.
    Acquired acquire() {
        if (join()) return Acquired::kJoined;
        std::lock_guard<std::mutex> lock(edgeMutex);
        if (locked) {
            readers.fetch_add(1);
            return Acquired::kJoined;
        }
        if (!file->lockShared()) return Acquired::kRefused;
        locked = true;
        readers.fetch_add(1);
        return Acquired::kLocked;
    }
    // One more reader without any call on the file: for a file held in memory, which takes no lock, or
    // while other readers hold the shared lock (the cache's hold is one). False otherwise.
    bool join() {
        if (!readSinceSweep.load(std::memory_order_relaxed)) readSinceSweep.store(true, std::memory_order_relaxed);
        if (file->descriptor() < 0) {
            readers.fetch_add(1);
            return true;
        }
        for (int current = readers.load(); current > 0;) {
            if (readers.compare_exchange_weak(current, current + 1)) return true;
        }
        return false;
    }
    // The filling request is the first reader: its opened file holds the shared lock already.
    void adoptFirstReader() {
        std::lock_guard<std::mutex> lock(edgeMutex);
        locked = file->descriptor() >= 0;
        readers.store(1);
    }
    // The cache's hold, one more reader, given by a reader (so the lock is held) of a descriptor; false
    // when it had it already.
    bool takeHold() {
        if (file->descriptor() < 0) return false;
        readers.fetch_add(1);
        if (!held.exchange(true)) return true;
        readers.fetch_sub(1);  // the hold was there: the reader's count keeps the lock
        return false;
    }
    // Whether the hold ended now (it is then one reader less, to be let go).
    bool endHold() { return held.exchange(false); }
    // One reader less; true when it was the last one of a descriptor, whose lock is then to be let go.
    bool release() { return readers.fetch_sub(1) == 1 && file->descriptor() >= 0; }
    // Lets go of the shared lock unless a reader has come since the last one left.
    void unlockUnlessRead() {
        std::lock_guard<std::mutex> lock(edgeMutex);
        if (readers.load() > 0 || !locked) return;
        file->unlock();
        locked = false;
    }
    // Nobody reads the file but the cache's hold.
    bool unread() const { return readers.load() == (held.load() ? 1 : 0); }
    // What the entry remembers is that nothing is at its path.
    bool absent() const { return file == nullptr; }

    const std::string path;
    const std::shared_ptr<OpenedFile> file;  // null for an absence
    // The cache's lock guards these.
    std::vector<Dependency> dependencies;
    std::list<Entry*>::iterator recent;
    bool dropped = false;
    dev_t device = 0;  // of a kept descriptor, for a writer of this process that asks for it
    ino_t inode = 0;
    // What the file was when it was kept, before its bytes were read (fstat), which each check compares
    // with what it is now; and when the last check began (platform::realMonotonicMs), and whether one is
    // under way.
    struct stat identity {};
    int64_t checkedMs = 0;
    bool checking = false;
    int uses = 0;                      // requests counted towards a copy (kHotUses)
    bool copying = false;              // a job is making the copy
    std::shared_ptr<OpenedFile> copy;  // the file's copy in memory, charged to the budget

    std::atomic<int> readers{0};
    std::atomic<bool> held{false};            // the cache holds one reader of its own
    std::atomic<bool> readSinceSweep{false};  // a reader came since the last idle sweep
    std::mutex edgeMutex;  // orders a first reader's shared lock with the job that lets it go
    bool locked = false;   // edgeMutex; the descriptor holds the shared lock
};

class OpenFileCache::Locked {
public:
    // `onDisk`: the caller is a disk thread (open), which lets go of the files whose hold ended itself,
    // so that a file pushed out is closed before the next one is kept; any other has it done by a call
    // on the disk threads.
    explicit Locked(OpenFileCache& cache, bool onDisk = false) : m_cache(cache), m_lock(cache.m_mutex), m_onDisk(onDisk) {}
    ~Locked() {
        std::vector<std::shared_ptr<Entry>> dropped;
        dropped.swap(m_cache.m_dropped);
        std::vector<std::shared_ptr<Entry>> unheld;
        unheld.swap(m_cache.m_unheld);
        std::vector<std::shared_ptr<OpenedFile>> copies;
        copies.swap(m_cache.m_droppedCopies);
        m_lock.unlock();
        copies.clear();
        for (std::shared_ptr<Entry>& entry : unheld) {
            if (!m_onDisk) {
                letGo(std::move(entry));
            } else if (entry->release()) {
                entry->unlockUnlessRead();
            }
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    OpenFileCache& m_cache;
    std::unique_lock<std::mutex> m_lock;
    const bool m_onDisk;
};

namespace {

// The most symbolic links followed from a base to the folder it names, as the kernel does.
constexpr int kMaxLinkHops = 40;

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

// The folder entries that decide which folder `base` names now: the base's own name in its parent
// folder and, while that entry is a symbolic link, the entry its target names in turn. Swapping any of
// them (the deployment's `ln -sfn new base.tmp && mv -T base.tmp base`) is a change of a name in a
// folder that is watched. Folders further up are the server's fixed layout.
std::vector<std::pair<std::string, std::string>> entriesNaming(std::string base) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        const size_t slash = base.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
        std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") break;
        entries.emplace_back(folder, name);
        char target[PATH_MAX];
        const ssize_t length = readlink(base.c_str(), target, sizeof target);
        if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) break;  // no link (or none at all)
        const std::string next(target, static_cast<size_t>(length));
        base = next.front() == '/' ? next : joinPath(entries.back().first, next);
    }
    return entries;
}

// Whether what the path names is a regular file of one name: a symbolic link, or a file with a second
// hard link, can change through a folder that is not watched.
bool isPlainFile(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Whether nothing at all is at the path, not even a dangling link, whose target could appear where no
// watch sees it.
bool nothingAt(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `now` shows the file as `kept` showed it: its size, modification and change times, links.
bool sameState(const struct stat& now, const struct stat& kept) {
    return now.st_size == kept.st_size && now.st_nlink == kept.st_nlink && sameTime(now.st_mtim, kept.st_mtim) &&
           sameTime(now.st_ctim, kept.st_ctim);
}

// Whether the file kept as `kept` is still what it was and still named by `path`: the kept descriptor (or
// -1 for a file kept as its bytes), then the name, which must lead to the same file without a link.
bool unchangedSinceKept(int descriptor, const std::string& path, const struct stat& kept) {
    struct stat now {};
    if (descriptor >= 0 && (fstat(descriptor, &now) != 0 || !sameState(now, kept))) return false;
    struct stat named {};
    return lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == kept.st_dev &&
           named.st_ino == kept.st_ino && sameState(named, kept);
}

// The requests after which a file that could not be copied (no room in the budget, a failed read) is
// tried again: the room may have come back meanwhile (replies ended), and no job per request looks for it.
constexpr int kUsesBeforeRetry = 64;

constexpr uint32_t kFolderItself = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

std::shared_ptr<OpenedFile> OpenFileCache::leaseOf(std::shared_ptr<Entry> entry, std::shared_ptr<OpenedFile> copy) const {
    // A reader of the entry's file: the file handed out shares this object's count, so the reader lets
    // go when the last copy of the file does (a file range's, once it is sent). A copy in memory lasts as
    // long, whatever becomes of the entry.
    struct Lease {
        Lease(std::shared_ptr<Entry> held, std::shared_ptr<OpenedFile> inMemory, std::shared_ptr<Owner> cache)
            : entry(std::move(held)), copy(std::move(inMemory)), owner(std::move(cache)) {}
        ~Lease() {
            const std::shared_ptr<Entry> read = DescriptorShortage::anyShort() ? entry : nullptr;
            letGo(std::move(entry));
            if (read) dropUnreadWhileShort(owner, read);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        std::shared_ptr<Entry> entry;
        const std::shared_ptr<OpenedFile> copy;
        const std::shared_ptr<Owner> owner;
    };
    OpenedFile* file = copy ? copy.get() : entry->file.get();
    return std::shared_ptr<OpenedFile>(std::make_shared<Lease>(std::move(entry), std::move(copy), m_owner), file);
}

void OpenFileCache::dropUnreadWhileShort(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Entry>& entry) {
    if (entry->file->descriptor() < 0) return;
    // Held only briefly by the cache's jobs, never while they read a disk.
    const std::lock_guard<std::mutex> lock(owner->mutex);
    if (owner->cache == nullptr) return;
    // The entry closes its descriptor once the lock is let go and its last holder (this caller) lets go.
    const Locked locked(*owner->cache);
    if (!entry->dropped && entry->unread()) owner->cache->dropLocked(entry.get());
}

void OpenFileCache::letGo(std::shared_ptr<Entry> entry) {
    if (entry->release()) unlockOnDisk(std::move(entry));
}

void OpenFileCache::unlockOnDisk(std::shared_ptr<Entry> entry) {
    Entry& held = *entry;
    if (DiskWriterPool::calls().runCall(held.path, [entry] { entry->unlockUnlessRead(); })) return;
    // No disk thread takes it: the lock of a file whose calls may ask a server is left to the close of its
    // descriptor rather than let go here, where a loop may be.
    if (!held.file->asksAServer() || DiskWriterPool::onDiskThread()) held.unlockUnlessRead();
}

namespace {

std::atomic<uint64_t> g_caches{0};

}  // namespace

OpenFileCache::OpenFileCache(size_t maxEntries, int64_t inlineBytes, int64_t idleMs, CopyBudget& copies)
    : m_maxEntries(maxEntries),
      m_inlineBytes(inlineBytes),
      m_idleMs(idleMs),
      m_id(++g_caches),
      m_copies(copies),
      m_owner(std::make_shared<Owner>()) {
    m_owner->cache = this;
    KeptFileHolders::add(this);
}

OpenFileCache::~OpenFileCache() {
    {
        // A copy job under way finishes with the cache first; the jobs after it find it gone.
        std::lock_guard<std::mutex> lock(m_owner->mutex);
        m_owner->cache = nullptr;
    }
    KeptFileHolders::remove(this);
    PacedTaskPool::TaskRef sweep;
    {
        const Locked locked(*this);
        sweep.swap(m_sweep);
    }
    // Outside the lock, which the sweep's step takes: once cancelled, it never runs again.
    PacedTaskPool::shared().cancel(sweep);
}

void OpenFileCache::hold(const std::shared_ptr<Entry>& entry) {
    if (!entry->takeHold()) return;
    const Locked locked(*this, true);
    // Dropped meanwhile (pushed out, or changed): its hold ends with it.
    if (entry->dropped) {
        unholdLocked(entry);
        return;
    }
    if (!m_sweep) {
        m_sweep = PacedTaskPool::shared().scheduleOnDisk("files kept open", [this] { return sweepIdle(); }, m_idleMs);
    }
}

int64_t OpenFileCache::sweepIdle() {
    std::vector<std::shared_ptr<Entry>> idle;
    // While descriptors run short, no descriptor nobody reads is kept (see Descriptors), however its last
    // reader went: before the shortage began, say, when it was kept for the next request.
    const bool descriptorsShort = DescriptorShortage::anyShort();
    bool keeping = false;
    {
        // On a disk thread: the holds of the files dropped are let go of here, as below.
        const Locked locked(*this, true);
        for (auto it = m_recent.begin(); it != m_recent.end();) {
            Entry* entry = *it++;  // dropping takes the entry out of the list
            if (entry->file->descriptor() < 0) continue;
            if (descriptorsShort && entry->unread()) {
                dropLocked(entry);
                continue;
            }
            // A kept descriptor: the sweep goes on, so that a shortage later finds it.
            keeping = true;
            if (!entry->held.load()) continue;
            // Read since the last sweep, or still being read: kept for another period.
            if (entry->readSinceSweep.exchange(false) || entry->readers.load() > 1) continue;
            if (entry->endHold()) idle.push_back(m_entries.at(entry->path));
        }
        if (!keeping) m_sweep.reset();
    }
    // On a disk thread: the locks are let go of here, before the sweep returns, so that a file pushed out
    // meanwhile is closed by whoever pushes it out.
    for (const std::shared_ptr<Entry>& entry : idle) {
        if (entry->release()) entry->unlockUnlessRead();
    }
    return keeping ? m_idleMs : -1;
}

void OpenFileCache::unholdLocked(const std::shared_ptr<Entry>& entry) {
    if (entry->endHold()) m_unheld.push_back(entry);
}

std::shared_ptr<void> OpenFileCache::takeUnread(dev_t device, ino_t inode) {
    std::shared_ptr<Entry> taken;
    bool hadHold = false;
    {
        const Locked locked(*this);
        for (Entry* entry : m_recent) {
            if (entry->device != device || entry->inode != inode || entry->file->descriptor() < 0) continue;
            // Read now: refused, as by any reader.
            if (!entry->unread()) return nullptr;
            taken = m_entries.at(entry->path);
            hadHold = taken->endHold();
            dropLocked(entry);
            break;
        }
    }
    if (!taken) return nullptr;
    // The lock is let go on the writer's thread, which is about to take the file's lock itself; the
    // descriptor closes with the last holder of the entry.
    struct Release {
        Release(std::shared_ptr<Entry> unread, bool reader) : entry(std::move(unread)), heldReader(reader) {}
        ~Release() {
            if (!heldReader || entry->release()) entry->unlockUnlessRead();
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        std::shared_ptr<Entry> entry;
        bool heldReader;
    };
    return std::make_shared<Release>(std::move(taken), hadHold);
}

void OpenFileCache::takeChangesForRound() {
    // On a loop, the request being answered came in during this round: a change made before it was
    // queued before the round's first look-up, which asked the kernel.
    thread_local std::pair<uint64_t, uint64_t> t_asked{0, 0};  // the cache, the loop's round
    const uint64_t round = EventLoops::roundOfThisLoop();
    if (round != 0 && t_asked.first == m_id && t_asked.second == round) return;
    takeChanges();
    t_asked = {m_id, round};
}

size_t OpenFileCache::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recent.size();
}

size_t OpenFileCache::absences() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recentAbsences.size();
}

size_t OpenFileCache::copies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const Entry* entry : m_recent) count += entry->copy ? 1 : 0;
    return count;
}

bool OpenFileCache::countUseLocked(Entry& entry) {
    if (entry.absent() || entry.copy || entry.copying) return false;
    if (entry.uses < kHotUses) ++entry.uses;
    const OpenedFile& file = *entry.file;
    // A file kept as its bytes is in memory already.
    if (entry.uses < kHotUses || file.descriptor() < 0 || file.asksAServer() ||
        !m_copies.admits(OpenedFile::copyFootprint(file.size()))) {
        return false;
    }
    entry.copying = true;
    return true;
}

void OpenFileCache::startCopy(std::shared_ptr<Entry> entry) {
    const std::string path = entry->path;
    std::shared_ptr<Owner> owner = m_owner;
    if (DiskWriterPool::calls().runCall(path, [owner, entry] { copyOnDisk(owner, entry); })) return;
    const Locked locked(*this);
    entry->copying = false;
}

void OpenFileCache::copyOnDisk(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Entry>& entry) {
    std::shared_ptr<void> charge;
    {
        const std::lock_guard<std::mutex> lock(owner->mutex);
        if (owner->cache == nullptr) return;
        charge = owner->cache->chargeForCopy(*entry);
        if (!charge) return;
    }
    // The file is read without the cache: its requests go on meanwhile.
    std::shared_ptr<OpenedFile> copy = OpenedFile::copyInMemory(*entry->file);
    if (copy) {
        copy = OpenedFile::keptWith(std::move(copy), std::move(charge));
    } else {
        logDebug("file %s is not copied into memory: %s", entry->path.c_str(), std::strerror(errno));
    }
    const std::lock_guard<std::mutex> lock(owner->mutex);
    if (owner->cache != nullptr) owner->cache->keepCopy(entry, std::move(copy));
}

std::shared_ptr<void> OpenFileCache::chargeForCopy(Entry& entry) {
    // What the copy will map, every page of it.
    const int64_t bytes = OpenedFile::copyFootprint(entry.file->size());
    if (std::shared_ptr<void> charge = m_copies.charge(bytes)) return charge;
    {
        // Room made by the least recently used copies nobody sends now, if they make enough: a copy being
        // sent stays charged until its last reply lets go, so dropping it would free nothing yet.
        const Locked locked(*this, true);
        std::vector<Entry*> unsent;
        int64_t room = m_copies.limit() - m_copies.used();
        for (auto it = m_recent.rbegin(); it != m_recent.rend() && room < bytes; ++it) {
            Entry& other = **it;
            // Only under this lock is a copy handed to a reader: one held by the entry alone stays so.
            if (!other.copy || other.copy.use_count() != 1) continue;
            unsent.push_back(&other);
            room += other.copy->mappedBytes();
        }
        if (room >= bytes) {
            for (Entry* other : unsent) m_droppedCopies.push_back(std::move(other->copy));
        }
    }
    // The copies dropped are freed by now (unless another copy took the room first).
    std::shared_ptr<void> charge = m_copies.charge(bytes);
    if (!charge) {
        const Locked locked(*this, true);
        entry.copying = false;
        entry.uses = -kUsesBeforeRetry;
    }
    return charge;
}

void OpenFileCache::keepCopy(const std::shared_ptr<Entry>& entry, std::shared_ptr<OpenedFile> copy) {
    // A change made to the file while it was read is queued by now: applied, it drops the entry, and the
    // copy with it.
    takeChanges(true);
    const Locked locked(*this, true);
    entry->copying = false;
    if (!copy) {
        entry->uses = -kUsesBeforeRetry;
        return;
    }
    // Freed once the lock is let go when the entry is gone.
    if (entry->dropped) {
        m_droppedCopies.push_back(std::move(copy));
        return;
    }
    entry->copy = std::move(copy);
}

OpenFileCache::Check OpenFileCache::checkDueLocked(Entry& entry, int64_t nowMs) {
    if (entry.absent() || entry.checking || entry.dropped) return Check::kNone;
    const int64_t unchecked = nowMs - entry.checkedMs;
    if (unchecked < kCheckMs) return Check::kNone;
    entry.checking = true;
    ++m_checks;
    return unchecked > kUncheckedMs ? Check::kFirst : Check::kLater;
}

void OpenFileCache::startCheck(std::shared_ptr<Entry> entry) {
    const std::string path = entry->path;
    std::shared_ptr<Owner> owner = m_owner;
    if (DiskWriterPool::calls().runCall(path, [owner, entry] { checkOnDisk(owner, entry); })) return;
    // No disk thread takes it: the next request tries again.
    const Locked locked(*this);
    entry->checking = false;
}

void OpenFileCache::checkOnDisk(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Entry>& entry) {
    // The entry's file and identity never change once kept: read without the cache's lock.
    const int64_t began = platform::realMonotonicMs();
    const bool unchanged = unchangedSinceKept(entry->file->descriptor(), entry->path, entry->identity);
    const std::lock_guard<std::mutex> lock(owner->mutex);
    if (owner->cache != nullptr) owner->cache->endCheck(*entry, began, unchanged);
}

bool OpenFileCache::checkHere(const std::shared_ptr<Entry>& entry) {
    const int64_t began = platform::realMonotonicMs();
    const bool unchanged = unchangedSinceKept(entry->file->descriptor(), entry->path, entry->identity);
    endCheck(*entry, began, unchanged);
    return unchanged;
}

void OpenFileCache::endCheck(Entry& entry, int64_t beganMs, bool unchanged) {
    const Locked locked(*this, true);
    entry.checking = false;
    entry.checkedMs = beganMs;
    if (unchanged || entry.dropped) return;
    logDebug("kept file %s changed where no watch sees it; it is looked up anew", entry.path.c_str());
    dropLocked(&entry);
}

std::optional<OpenFileCache::Found> OpenFileCache::find(const std::string& path) {
    if (!m_changes.usable()) return std::nullopt;
    takeChangesForRound();
    std::shared_ptr<Entry> hit;
    std::shared_ptr<OpenedFile> copy;
    bool copyNow = false;
    bool checkNow = false;
    const int64_t now = platform::realMonotonicMs();
    {
        const Locked locked(*this);
        auto found = m_entries.find(path);
        if (found == m_entries.end()) return std::nullopt;
        hit = found->second;
        if (!hit->absent()) {
            // Nobody asked for it for a while: a disk thread checks it before it is answered (`open`).
            if (!hit->checking && now - hit->checkedMs > kUncheckedMs) return std::nullopt;
            if (!hit->join()) return std::nullopt;
        }
        std::list<Entry*>& recent = recentOf(*hit);
        recent.splice(recent.begin(), recent, hit->recent);
        copy = hit->copy;
        copyNow = countUseLocked(*hit);
        checkNow = checkDueLocked(*hit, now) != Check::kNone;
    }
    if (hit->absent()) return Found{};
    if (copyNow) startCopy(hit);
    if (checkNow) startCheck(hit);
    return Found{path, leaseOf(std::move(hit), std::move(copy))};
}

OpenFileCache::Found OpenFileCache::openUncached(const std::function<std::string()>& resolve) {
    Found found;
    found.path = resolve();
    if (!found.path.empty()) found.file = OpenedFile::open(found.path);
    return found;
}

OpenFileCache::Found OpenFileCache::open(const std::string& base, const std::string& path,
                                         const std::function<std::string()>& resolve, Absence absence) {
    ++m_lookUps;
    if (!m_changes.usable()) return openUncached(resolve);
    // A writer's change is queued by the time its call returns, but no look-up may have applied it yet:
    // taking the changes here is what makes this request see it.
    takeChanges(true);
    std::shared_ptr<Entry> hit;
    std::shared_ptr<OpenedFile> copy;
    bool copyNow = false;
    Check check = Check::kNone;
    {
        const Locked locked(*this, true);
        auto found = m_entries.find(path);
        if (found != m_entries.end()) {
            hit = found->second;
            std::list<Entry*>& recent = recentOf(*hit);
            recent.splice(recent.begin(), recent, hit->recent);
            copy = hit->copy;
            copyNow = countUseLocked(*hit);
            check = checkDueLocked(*hit, platform::realMonotonicMs());
        }
    }
    if (hit && hit->absent()) {
        // An absence holds for a caller whose names resolve in the watched folders alone; another one
        // (the same path in several candidate folders) looks on.
        if (absence == Absence::kRemembered) return Found{};
        hit.reset();
    }
    if (check == Check::kLater) startCheck(hit);
    // Unchecked for a while: looked at here first; a change found dropped it, and the file is looked up
    // anew.
    if (check == Check::kFirst && !checkHere(hit)) {
        hit.reset();
        copy.reset();
    }
    if (hit) {
        // Outside the cache's lock: a first reader takes the shared lock.
        const Entry::Acquired acquired = hit->acquire();
        if (acquired == Entry::Acquired::kRefused) {
            // A writer holds the file: answered as a file that cannot be opened, and looked at anew next
            // time.
            const Locked locked(*this, true);
            dropLocked(hit.get());
            return Found{path, nullptr};
        }
        if (acquired == Entry::Acquired::kLocked) {
            ++m_sharedLocks;
            // A writer may have changed the file and let go of it between the changes taken above and the
            // shared lock: its change is queued by now.
            takeChanges(true);
            bool dropped = false;
            {
                const Locked locked(*this, true);
                dropped = hit->dropped;
            }
            if (dropped) letGo(std::move(hit));
        }
        if (hit) {
            hold(hit);
            if (copyNow) startCopy(hit);
            return Found{path, leaseOf(std::move(hit), std::move(copy))};
        }
    }

    // A miss. Only a regular file of one name at the path itself may be kept, or, where the caller lets
    // absences be remembered, nothing at all there: for anything else (a link, a second hard link, a
    // folder) nothing is watched. The folders an entry depends on are watched before the name is
    // resolved.
    const bool present = isPlainFile(path);
    const bool absent = !present && absence == Absence::kRemembered && nothingAt(path);
    Fill fill;
    const bool filling = (present || absent) && beginFill(entriesNaming(base), base, path, &fill);
    // The fill is listed (m_fills) until it ends, however the resolution ends.
    struct FillEnd {
        OpenFileCache& cache;
        Fill* fill;
        ~FillEnd() {
            if (fill == nullptr) return;
            const Locked locked(cache);
            cache.endFillLocked(fill);
        }
    } fillEnd{*this, filling ? &fill : nullptr};

    Found found = openUncached(resolve);
    if (found.file && found.file->descriptor() >= 0) ++m_sharedLocks;
    if (filling && absent) {
        // Still nothing there once the watches were in place: a name created since then is a change
        // queued by now, which marks the fill stale.
        if (!found.path.empty() || !nothingAt(path)) return found;
        takeChanges(true);
        const Locked locked(*this, true);
        if (!fill.stale && m_entries.count(path) == 0 && makeRoomForAbsenceLocked()) {
            (void)insertLocked(path, fill, nullptr);
        }
        endFillLocked(&fill);
        fillEnd.fill = nullptr;
        return found;
    }
    if (!filling || !found.file || found.path != path || !isPlainFile(path)) return found;
    std::shared_ptr<OpenedFile> kept = found.file;
    // What the file is before its bytes are read, which the checks compare with what it is then: a change
    // made after this is found by the next check. One of a single name and of the size opened, or it
    // changed already.
    const int64_t checkedMs = platform::realMonotonicMs();
    struct stat identity {};
    if (fstat(kept->descriptor(), &identity) != 0 || identity.st_nlink != 1 || identity.st_size != kept->size()) {
        return found;
    }
    if (kept->size() <= m_inlineBytes) kept = OpenedFile::inMemory(*found.file);
    if (!kept) return found;
    // While descriptors run short, a descriptor goes as its reply ends (see Descriptors).
    if (kept->descriptor() >= 0 && DescriptorShortage::anyShort()) return found;
    takeChanges(true);
    std::shared_ptr<Entry> entry;
    {
        const Locked locked(*this, true);
        if (!fill.stale && m_entries.count(path) == 0 && makeRoomLocked()) {
            const bool descriptor = kept->descriptor() >= 0;
            entry = insertLocked(path, fill, std::move(kept));
            if (descriptor) {
                entry->device = identity.st_dev;
                entry->inode = identity.st_ino;
            }
            entry->identity = identity;
            entry->checkedMs = checkedMs;
            entry->uses = 1;
            entry->adoptFirstReader();
        }
        endFillLocked(&fill);
        fillEnd.fill = nullptr;
    }
    std::shared_ptr<OpenedFile> lease;
    if (entry) {
        hold(entry);
        lease = leaseOf(std::move(entry), nullptr);
    }
    // Outside the lock: the file opened for the fill closes here when the entry holds a copy in memory.
    if (lease) found.file = std::move(lease);
    return found;
}

void OpenFileCache::takeChanges(bool onDisk) {
    // Whoever reads changes from the kernel applies them before letting go of m_changesMutex, and says
    // so from before its read on: a look-up that finds the kernel's queue empty and nobody taking
    // changes knows that every change queued before it has been applied.
    if (!m_changes.pending() && !m_takingChanges.load()) return;
    std::lock_guard<std::mutex> taking(m_changesMutex);
    m_takingChanges.store(true);
    std::vector<FolderChangeWatch::Change> changes;
    m_changes.drain([&changes](const FolderChangeWatch::Change& change) { changes.push_back(change); });
    if (!changes.empty()) {
        const Locked locked(*this, onDisk);
        for (const FolderChangeWatch::Change& change : changes) applyLocked(change);
    }
    m_takingChanges.store(false);
}

void OpenFileCache::applyLocked(const FolderChangeWatch::Change& change) {
    if (change.watch < 0) {
        while (!m_recent.empty()) dropLocked(m_recent.front());
        while (!m_recentAbsences.empty()) dropLocked(m_recentAbsences.front());
        for (Fill* fill : m_fills) fill->stale = true;
        m_removedWatches.clear();  // their ends may be among the changes lost
        return;
    }
    auto found = m_watches.find(change.watch);
    if (found == m_watches.end()) {
        // A watch let go of, whose last changes were still queued, or one that a fill has added and not
        // listed yet (fills add outside the lock). Its end may be the end of a watch a fill's add is
        // getting back at this moment, the folder's old watch: that fill must not rely on it.
        auto removed = m_removedWatches.find(change.watch);
        const bool known = removed != m_removedWatches.end();
        if (known && (change.mask & IN_IGNORED) != 0) m_removedWatches.erase(removed);
        if (!known || m_addsInFlight > 0) {
            for (Fill* fill : m_fills) fill->stale = true;
        }
        return;
    }
    if ((change.mask & IN_IGNORED) != 0) m_removedWatches.erase(change.watch);
    Watch& watch = found->second;
    const bool folderItself = change.name.empty() || (change.mask & kFolderItself) != 0;
    if ((change.mask & kFolderItself) != 0) {
        // Its paths no longer name this folder.
        for (const std::string& folder : watch.folders) m_watchOf.erase(folder);
        watch.folders.clear();
    } else if ((change.mask & kNameChanges) != 0) {
        // The path of that name in the folder may name another folder now (a link swapped in).
        for (const std::string& folder : watch.folders) {
            auto named = m_watchOf.find(joinPath(folder, change.name));
            if (named == m_watchOf.end()) continue;
            std::vector<std::string>& paths = m_watches.at(named->second).folders;
            for (size_t i = 0; i < paths.size(); ++i) {
                if (paths[i] == named->first) {
                    paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
            }
            m_watchOf.erase(named);
        }
    }
    if ((change.mask & IN_IGNORED) != 0) watch.gone = true;
    for (Fill* fill : m_fills) {
        for (const Dependency& dependency : fill->dependencies) {
            if (dependency.first == change.watch && (folderItself || dependency.second == change.name)) fill->stale = true;
        }
    }
    std::vector<Entry*> stale;
    if (folderItself) {
        for (const auto& named : watch.dependents) stale.insert(stale.end(), named.second.begin(), named.second.end());
    } else if (auto named = watch.dependents.find(change.name); named != watch.dependents.end()) {
        stale.assign(named->second.begin(), named->second.end());
    }
    // Dropping the last dependent may let go of the watch itself: `watch` is not used afterwards.
    for (Entry* entry : stale) dropLocked(entry);
}

bool OpenFileCache::beginFill(const std::vector<std::pair<std::string, std::string>>& baseNames,
                              const std::string& base, const std::string& path, Fill* fill) {
    const auto folders = foldersOf(base, path);
    if (!folders) return false;
    {
        const Locked locked(*this);
        m_fills.insert(fill);
    }
    // What names the base may be reached through links; below the base a link could lead anywhere, so
    // it is not followed (and the file is served without being kept).
    const auto depend = [&](const std::string& folder, const std::string& name, bool followLink) {
        const int watched = watch(folder, followLink, *fill);
        const Locked locked(*this);
        if (watched < 0) {
            endFillLocked(fill);
            return false;
        }
        fill->dependencies.emplace_back(watched, name);
        return true;
    };
    for (const auto& [folder, name] : baseNames) {
        if (!depend(folder, name, true)) return false;
    }
    for (size_t i = 0; i < folders->size(); ++i) {
        if (!depend((*folders)[i].first, (*folders)[i].second, i == 0)) return false;
    }
    return true;
}

int OpenFileCache::watch(const std::string& folder, bool followLink, const Fill& fill) {
    {
        const Locked locked(*this);
        auto known = m_watchOf.find(folder);
        if (known != m_watchOf.end()) {
            ++m_watches.at(known->second).users;
            return known->second;
        }
        ++m_addsInFlight;
    }
    const int added = m_changes.add(folder, followLink);
    const Locked locked(*this);
    --m_addsInFlight;
    if (added < 0) return -1;
    auto listed = m_watches.find(added);
    if (listed == m_watches.end()) {
        // Until now a change of the new watch was one of a watch nobody knows, which marks the fills under
        // way stale (applyLocked): among such changes the end of this very watch, when another fill let go
        // of the folder's watch meanwhile. A stale fill's watch is not listed, so no later fill relies on it.
        if (fill.stale) {
            m_changes.remove(added);
            m_removedWatches.insert(added);
            return -1;
        }
        listed = m_watches.emplace(added, Watch{}).first;
    }
    // Otherwise the folder is watched already, under another path or by another fill meanwhile.
    if (m_watchOf.emplace(folder, added).second) listed->second.folders.push_back(folder);
    ++listed->second.users;
    return added;
}

void OpenFileCache::endFillLocked(Fill* fill) {
    m_fills.erase(fill);
    for (const Dependency& dependency : fill->dependencies) releaseWatchLocked(dependency.first);
    fill->dependencies.clear();
}

bool OpenFileCache::makeRoomLocked() {
    if (m_recent.size() < m_maxEntries) return true;
    for (auto it = m_recent.rbegin(); it != m_recent.rend(); ++it) {
        if ((*it)->unread()) {
            dropLocked(*it);
            return true;
        }
    }
    return false;
}

bool OpenFileCache::makeRoomForAbsenceLocked() {
    if (m_recentAbsences.size() < m_maxEntries) return true;
    if (m_recentAbsences.empty()) return false;
    dropLocked(m_recentAbsences.back());
    return true;
}

std::shared_ptr<OpenFileCache::Entry> OpenFileCache::insertLocked(const std::string& path, const Fill& fill,
                                                                  std::shared_ptr<OpenedFile> file) {
    auto entry = std::make_shared<Entry>(path, std::move(file));
    entry->dependencies = fill.dependencies;
    for (const Dependency& dependency : entry->dependencies) {
        Watch& watch = m_watches.at(dependency.first);
        ++watch.users;
        watch.dependents[dependency.second].insert(entry.get());
    }
    std::list<Entry*>& recent = recentOf(*entry);
    recent.push_front(entry.get());
    entry->recent = recent.begin();
    m_entries.emplace(path, entry);
    return entry;
}

std::list<OpenFileCache::Entry*>& OpenFileCache::recentOf(const Entry& entry) {
    return entry.absent() ? m_recentAbsences : m_recent;
}

void OpenFileCache::dropLocked(Entry* entry) {
    if (entry->dropped) return;
    entry->dropped = true;
    recentOf(*entry).erase(entry->recent);
    for (const Dependency& dependency : entry->dependencies) {
        auto& dependents = m_watches.at(dependency.first).dependents;
        auto named = dependents.find(dependency.second);
        if (named != dependents.end()) {
            named->second.erase(entry);
            if (named->second.empty()) dependents.erase(named);
        }
        releaseWatchLocked(dependency.first);
    }
    // Last: the entry is freed, when no reader holds it, once the lock is let go (Locked): freeing it
    // closes its descriptor. A held one lets go of its lock first, on the disk threads.
    if (entry->copy) m_droppedCopies.push_back(std::move(entry->copy));
    auto listed = m_entries.find(entry->path);
    unholdLocked(listed->second);
    m_dropped.push_back(std::move(listed->second));
    m_entries.erase(listed);
}

void OpenFileCache::releaseWatchLocked(int watch) {
    auto found = m_watches.find(watch);
    if (--found->second.users > 0) return;
    for (const std::string& folder : found->second.folders) m_watchOf.erase(folder);
    if (!found->second.gone) {
        m_changes.remove(watch);
        m_removedWatches.insert(watch);
    }
    m_watches.erase(found);
}
