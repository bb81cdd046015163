#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/KeptFileHolders.h"
#include "common/PacedTaskPool.h"
#include "http/CopyBudget.h"
#include "http/FolderChangeWatch.h"

class OpenedFile;

// Open files kept for reuse by the requests of every loop: a request for a kept file costs no look at
// the file system (no lstat, stat, open, fstat or close), only a look at the change watch, but for a
// check on the disk threads every 2 s while it is asked for (see Checks). `find` looks
// in memory alone, for an event loop, which makes no file-system call; `open` also looks at the file
// system on a miss, on the disk threads.
//
// An entry is the file a name resolved to, under the path the name gives without the file system
// (joinNameUnresolved), and lasts as long as nothing changes in the folders from the name's base down
// to the file's own (FolderChangeWatch), nor in what names the base: a change of the file's name in its
// folder, or of any folder on the way (renamed, deleted, a link swapped in), drops it, and so does a
// change of the base's own name in its parent folder and of each symbolic link the base leads through
// (an operator deploying a new tree by swapping the link that names the base), so that the first
// request after such a swap is served from the new tree. A lost change drops every entry. A file
// reached through a symbolic link or a second hard link could change without a change in those
// folders, and is not kept.
//
// Sharing: like an uncached open, a file being read holds a shared flock, so that a writer taking an
// exclusive one without waiting (File64) is refused while a reader sends from it. A kept descriptor
// takes the lock with its first reader (refused while a writer holds the file, which then answers as a
// file that cannot be opened), on the disk threads (`open`), and keeps it between its readers, so that
// every later request for it is answered from memory (`find`, on its event loop) with no lock call.
// The cache lets go of the lock (on the disk threads: a lock call on a network mount waits for its
// server) once the file has gone unread for a whole period of its idle sweep, which runs every `idleMs`
// (kIdleMs, 5 s) while it keeps any descriptor: at most 10 s after its last request began, and at most 5 s
// after the end of a reply that lasted longer. So another program's writer (zelkrelay's outputs, a
// user's copy) is refused a file the port serves while it is being sent and for up to 10 s after its
// last request, as an open that meets a reader is refused: it fails at once (EWOULDBLOCK) and does not
// wait. A writer of this process is not: refused, it asks the cache (KeptFileHolders), which lets go of
// an unread file at once, on the writer's thread. A change the watch sees, or room made for other
// files, lets go of a file too. A reader is the file a request got and every copy of it, a file range in a
// send queue included.
//
// Absences: a caller whose resolution depends on nothing but the folders from the base down to the
// path (Absence::kRemembered) has a name that resolved to nothing remembered as well, when nothing at
// all is at its path and every folder on the way can be watched: a flood of requests for a missing page
// is answered from memory then, until a name on the way changes (the file created, or moved in), which
// drops the absence like a kept file's entry. `open` answers only such callers with an absence.
//
// Bounds: at most `maxEntries` files, the least recently used one that nobody but the cache reads making
// room (with none, a new file is served without being kept); an entry dropped while read closes its descriptor
// when its last reader lets go. A file of up to `inlineBytes` is kept as its bytes, without a
// descriptor or a lock: at most maxEntries * inlineBytes of memory. At most `maxEntries` absences
// beside them, the least recently used making room, so that names asked for at random never push the
// kept files out.
//
// Copies: a kept file of a local disk that is asked for again (kHotUses requests) is copied, on a disk
// thread of its file system, into read-only memory (OpenedFile::copyInMemory), which the requests after
// it get instead of the descriptor: a loop hands its pages to the socket (RangePipe), without a copy of
// its own and without a look at the page cache, since they are memory. The copy is the entry's, so a
// change the watch sees drops it with the entry: a change made while it was being made (a write in
// place, a truncation) is seen once it is made, and it is then not kept. A writer that maps the file and
// writes through the mapping is not seen by the watch, as for a file kept as its bytes; the checks find
// it by its times. The copies of every cache are charged what they map (OpenedFile::copyFootprint: a
// small file's in 4 KiB pages, a large one's in 2 MiB huge pages) to one budget (CopyBudget), so that
// their memory stays within it whatever the files' sizes: a file above its share is never copied, and
// when the budget has no room the copies of this cache that nobody sends now make it, the least recently
// used first; when they cannot, the file is not copied. A file whose reads may ask a server is not
// copied: its changes may come from another machine, which no watch sees. A copy's reader is the entry's
// reader all the same: the sharing rule with writers holds for it.
//
// Descriptors: while descriptors run short (DescriptorShortage), a file opened for a request is not
// kept (its descriptor closes as its reply ends), a kept descriptor whose last reader lets go is dropped
// then, and the idle sweep drops within one period every other kept descriptor that nobody reads (one
// whose readers went before the shortage began, an entry with a copy in memory nobody sends among
// them): what clients no longer read gives its descriptor back, and the reserve stays the server's. A
// file kept as its bytes, or one being read, holds on as before.
//
// Checks: a change the watch cannot see (a write through a second hard link in another folder, a writer
// of another machine on a shared disk, a file system whose changes inotify does not report) is found by
// a look at the file itself: the kept descriptor's size, modification and change times and link count
// (fstat), and the name still naming that file (lstat: the same device and inode). A request for a kept
// file whose last check began kCheckMs (2 s) ago or more starts another on a disk thread of its file
// system and is answered as the entry is; at most one check of an entry is under way, and the requests
// meanwhile are answered as the entry is too, so that a disk that does not answer holds one of its disk
// threads per entry at most. A change found drops the entry and its copy, as the watch does. A request
// that finds the last check begun more than kUncheckedMs (4 s) ago, with none under way (nobody asked
// for the file meanwhile), goes to the disk threads (`find` answers nothing), which check before they
// answer. So after such a change a kept file is served as it was for at most about 2 s plus a check's
// time while it is asked for steadily, and 4 s plus that time after a pause; the requests that come while
// a check runs are answered as the entry was until it returns (as long as a disk holds it). No check runs
// while nobody asks for the file.
//
// Threads: safe from any thread. The entries and the watches are guarded by one lock, held only for
// work in memory: no file-system call is made under it (a watch is added, a lock taken and a dropped
// descriptor closed after it is let go), so that an event loop's look-up never waits for a disk. The
// changes are read without it: a look-up first asks the kernel whether any change is queued (no lock at
// all when none is, which is nearly always), and only a look-up that finds one, or that meets another one
// taking changes, takes the changes' own lock, then the entries' lock to apply them. On an event loop
// the kernel is asked once a round: the first look-up after the loop's wait for events asks, the others
// of that round rely on it, so a change made before a request came in is seen by it. Each entry counts
// its readers, the cache's own hold among them, with an atomic count; only a reader that takes the
// shared flock, and the job that lets it go, take the entry's lock, which orders the two.
class OpenFileCache : private KeptFileHolders::Holder {
public:
    static constexpr size_t kDefaultEntries = 1024;
    // How often the files kept locked are swept: one unread since the sweep before is let go.
    static constexpr int64_t kIdleMs = 5000;
    // The requests for a kept file after which it is copied into memory: the second, so that a file asked
    // for once costs no copy.
    static constexpr int kHotUses = 2;
    // How long a kept file is served without a look at the file system for the changes its folders'
    // watch cannot see (see Checks): a request that finds its last check begun this long ago or more
    // starts another, and is answered as the entry is meanwhile.
    static constexpr int64_t kCheckMs = 2000;
    // A request that finds an entry's last check begun longer ago than this (nobody asked for the file
    // meanwhile) is answered only after a check, made by the disk thread that serves it.
    static constexpr int64_t kUncheckedMs = 2 * kCheckMs;

    struct Found {
        std::string path;                  // the file the name resolved to; "" when it names none
        std::shared_ptr<OpenedFile> file;  // null when that file could not be opened (a writer holds it)
    };

    // Whether `open` may remember that a name resolved to nothing: only for a resolution that looks at
    // no other folder than those from the base down to the path (not, say, a second candidate folder).
    enum class Absence { kLookedUpEachTime, kRemembered };

    // `copies` outlives the cache.
    OpenFileCache(size_t maxEntries, int64_t inlineBytes, int64_t idleMs = kIdleMs,
                  CopyBudget& copies = CopyBudget::process());
    ~OpenFileCache() override;
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The file of `path`, which is joinPath(base, name) for a name the caller checked. From the cache,
    // or else `resolve` runs (the path the name leads to now, found with the file system, or "" for
    // none), its path is opened (OpenedFile::open) and, when it is `path` itself, kept; with
    // Absence::kRemembered a resolution to nothing is kept too (see above). Every change made in the
    // watched folders before the call is seen by it.
    Found open(const std::string& base, const std::string& path, const std::function<std::string()>& resolve,
               Absence absence);
    // What is known of `path` in memory alone: no call reaches the file system. The kept file, or a Found
    // with no path for a remembered absence; nothing when neither is kept, and for a kept descriptor
    // that holds no lock now (unread for a while: its next reader takes the shared lock, which only
    // `open` does), or for a kept file not checked for longer than kUncheckedMs with no check under way
    // (`open` checks it first; see Checks). Every change made in the watched folders before the call is
    // seen by it; on an event loop, every change made before the loop's round began (see Threads).
    std::optional<Found> find(const std::string& path);
    // What open does without a cache: `resolve` runs and its path, if any, is opened.
    static Found openUncached(const std::function<std::string()>& resolve);
    // How many files are kept.
    size_t size() const;
    // How many absences are remembered.
    size_t absences() const;
    // How many kept files have a copy in memory.
    size_t copies() const;
    // How many look-ups `open` has made, and how many shared locks it has taken (a file opened, or a
    // kept one locked again): what the requests cost the disk threads.
    uint64_t lookUps() const { return m_lookUps.load(); }
    uint64_t sharedLocks() const { return m_sharedLocks.load(); }
    // How many checks of kept files against the file system have begun (see Checks).
    uint64_t checks() const { return m_checks.load(); }

private:
    struct Entry;
    // A folder's entry that a kept file depends on: the folder's watch and the name in it.
    using Dependency = std::pair<int, std::string>;
    struct Watch {
        std::vector<std::string> folders;  // the paths it was asked for by, while they still name it
        int users = 0;                     // dependencies of entries, and fills under way
        bool gone = false;                 // the kernel ended it (the folder was deleted)
        // The entries that depend on a name in the folder, by name.
        std::unordered_map<std::string, std::unordered_set<Entry*>> dependents;
    };
    // The dependencies of a file being resolved, taken (and their folders watched) before it is
    // resolved, so that no change in between goes unseen: any such change marks the fill stale.
    struct Fill {
        std::vector<Dependency> dependencies;
        bool stale = false;
    };

    // m_mutex, held; the entries dropped meanwhile are freed (their descriptors closed) once it is let go.
    class Locked;
    // The cache as the jobs that copy a file reach it: null once it is gone.
    struct Owner {
        std::mutex mutex;  // held by a job while it uses the cache, and by the cache's destructor
        OpenFileCache* cache;
    };

    // The file of an entry that has counted one more reader, which lets go with the file's last copy: the
    // entry's copy in memory when it has one (`copy`), else its file. The last reader to let go while
    // descriptors run short drops the entry (dropUnreadWhileShort).
    std::shared_ptr<OpenedFile> leaseOf(std::shared_ptr<Entry> entry, std::shared_ptr<OpenedFile> copy) const;
    // While descriptors run short, a kept descriptor that nobody reads any more is closed rather than kept
    // for the next request, so that the files clients no longer hold give their descriptors back (see
    // Descriptors). Any thread.
    static void dropUnreadWhileShort(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Entry>& entry);
    // One more request for the entry: whether it is now to be copied (it is then marked as being copied).
    bool countUseLocked(Entry& entry);
    // The copy of the entry's file made on a disk thread of its file system; nothing when the cache goes
    // meanwhile.
    void startCopy(std::shared_ptr<Entry> entry);
    static void copyOnDisk(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Entry>& entry);
    // The budget charged for the entry's copy, room made by the copies nobody sends now; null when there
    // is no room.
    std::shared_ptr<void> chargeForCopy(Entry& entry);
    // The copy made (or null) ends the entry's copying: it is kept unless a change dropped the entry.
    void keepCopy(const std::shared_ptr<Entry>& entry, std::shared_ptr<OpenedFile> copy);

    // What a request does about the entry's check (see Checks).
    enum class Check {
        kNone,   // checked lately, or a check is under way
        kLater,  // one is started on a disk thread of the file's file system; answered as the entry is
        kFirst,  // unchecked for longer than kUncheckedMs: the disk thread serving the request checks first
    };
    // What the request at `nowMs` does; the check it makes is marked as under way (one at most).
    Check checkDueLocked(Entry& entry, int64_t nowMs);
    // The entry's check started on a disk thread of its file system, which holds the entry meanwhile.
    void startCheck(std::shared_ptr<Entry> entry);
    static void checkOnDisk(const std::shared_ptr<Owner>& owner, const std::shared_ptr<Entry>& entry);
    // The entry checked on this thread (a disk thread): false when a change was found, which dropped it.
    bool checkHere(const std::shared_ptr<Entry>& entry);
    // The check begun at `beganMs` ends: a change found (`unchanged` false) drops the entry.
    void endCheck(Entry& entry, int64_t beganMs, bool unchanged);

    // One reader of the entry less; the last of a kept descriptor has its shared lock let go on the disk
    // threads.
    static void letGo(std::shared_ptr<Entry> entry);
    // The entry's shared lock let go of by a call on the disk threads (at once when they have none).
    static void unlockOnDisk(std::shared_ptr<Entry> entry);
    // The cache holds the entry, a reader of it, until it goes unread (or is dropped); the idle sweep runs
    // from then on, as long as a descriptor is kept. From `open`, by a reader of the entry.
    void hold(const std::shared_ptr<Entry>& entry);
    // The idle sweep's step, on the disk threads: the files unread since the last one are let go of, and
    // while descriptors run short every kept descriptor that nobody reads is dropped. How long until the
    // next, or -1 when no descriptor is kept any more.
    int64_t sweepIdle();
    std::shared_ptr<void> takeUnread(dev_t device, ino_t inode) override;
    // takeChanges, on an event loop only once a round (see Threads).
    void takeChangesForRound();
    // Applies every change queued so far; any change queued before the call is applied when it returns.
    // `onDisk`: on a disk thread (see Locked).
    void takeChanges(bool onDisk = false);
    // Lists the fill and watches the folders it depends on; false (the fill ended) when one cannot be.
    [[nodiscard]] bool beginFill(const std::vector<std::pair<std::string, std::string>>& baseNames,
                                 const std::string& base, const std::string& path, Fill* fill);
    // The watch of the folder, counted as used once more by the fill: a watch already known, or one added
    // now (outside the lock, since adding looks the folder up); -1 when it cannot be watched.
    [[nodiscard]] int watch(const std::string& folder, bool followLink, const Fill& fill);

    // ---- under m_mutex ----
    void applyLocked(const FolderChangeWatch::Change& change);
    void endFillLocked(Fill* fill);
    [[nodiscard]] bool makeRoomLocked();
    [[nodiscard]] bool makeRoomForAbsenceLocked();
    // A new entry of the fill's dependencies: a kept file, or an absence when `file` is null.
    std::shared_ptr<Entry> insertLocked(const std::string& path, const Fill& fill, std::shared_ptr<OpenedFile> file);
    // The hold of the entry, if it has one, ends: let go of once the lock is let go (Locked).
    void unholdLocked(const std::shared_ptr<Entry>& entry);
    void dropLocked(Entry* entry);
    // The list of recent use the entry is in: kept files or absences.
    std::list<Entry*>& recentOf(const Entry& entry);
    void releaseWatchLocked(int watch);

    const size_t m_maxEntries;
    const int64_t m_inlineBytes;
    const int64_t m_idleMs;
    const uint64_t m_id;  // tells the caches apart for the loops' once-a-round check
    CopyBudget& m_copies;
    const std::shared_ptr<Owner> m_owner;
    FolderChangeWatch m_changes;  // draining under m_changesMutex; watches added and removed under m_mutex
    std::mutex m_changesMutex;    // taken before m_mutex
    std::atomic<bool> m_takingChanges{false};  // a thread under m_changesMutex may hold changes not applied yet
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<Entry>> m_entries;  // m_mutex; kept files and absences
    std::list<Entry*> m_recent;                                        // m_mutex; kept files, most recently used first
    std::list<Entry*> m_recentAbsences;                                // m_mutex; absences, the same way
    std::unordered_map<int, Watch> m_watches;                          // m_mutex
    std::unordered_map<std::string, int> m_watchOf;                    // m_mutex; folder path -> watch
    std::unordered_set<Fill*> m_fills;                                 // m_mutex; fills under way
    std::vector<std::shared_ptr<Entry>> m_dropped;                     // m_mutex; freed by Locked
    std::vector<std::shared_ptr<Entry>> m_unheld;                      // m_mutex; let go of by Locked
    std::vector<std::shared_ptr<OpenedFile>> m_droppedCopies;          // m_mutex; freed by Locked
    PacedTaskPool::TaskRef m_sweep;                                    // m_mutex; while files are held
    std::atomic<uint64_t> m_lookUps{0};
    std::atomic<uint64_t> m_sharedLocks{0};
    std::atomic<uint64_t> m_checks{0};
    // m_mutex; watches removed whose end (IN_IGNORED) has not come yet, and adds of watches under way.
    std::unordered_set<int> m_removedWatches;
    int m_addsInFlight = 0;
};
