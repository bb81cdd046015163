#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A regular file opened for reading, shared by whoever sends from it (a reply being produced, the send
// queue of a session sending a range of it): the descriptor is closed when the last holder lets go.
// Like File64's readers it takes a shared flock without waiting, so a file a writer holds is refused
// and a file being sent is never emptied by a writer that opens it later. The open-file cache keeps
// the descriptor while nobody reads and holds that lock only while someone does (lockShared, unlock).
//
// A small file may be held as its bytes instead (inMemory): it has no descriptor, and only readAt reads
// it; its bytes are never sent as a file range.
//
// Bytes made in this process may be held in a sealed file of memory instead (sealedInMemory): a file
// range of it leaves by sendfile, whose pages the socket takes without a copy, and its seals make sure
// that no byte changes while they wait in a socket's buffer.
//
// A file read often may be copied whole into memory of the process (copyInMemory): read-only anonymous
// memory, which a loop hands to the socket without a copy (memory(): RangePipe) and which never waits for
// a disk. Each whole 2 MiB of it is laid in a huge page (one page-table look-up per 2 MiB when vmsplice
// hands it over, where the system gives huge pages), and so is a last piece of 1 MiB or more; a last
// piece under 1 MiB, and so a copy under 1 MiB, is laid in 4 KiB pages that never become huge, since a
// huge page per small file would hold up to 2 MiB for a few KiB. What a copy maps, copyFootprint(size),
// is its size and at most 1 MiB more, and is what a budget of copies charges for it. It has no
// descriptor; it is freed with its last holder, and pages the socket still holds then stay its until
// they are sent.
//
// A file on a disk is sent by its session's loop only as far as the page cache holds it: the loop reads
// it without waiting (readWithoutWaiting) and a disk thread reads the rest. A file of a file system whose
// reads may ask a server even for cached bytes (a network or FUSE mount) is read by disk threads only
// (loopMayRead). Its descriptor is closed on a disk thread (DiskWriterPool::calls()), since the last
// holder may be a loop and a close may wait for such a server.
//
// Threads: the object is immutable once opened (but for the word that the loop may not read it, and the
// count of the clients holding it); readAt, readWithoutWaiting, the accessors, the counts and the
// lock calls are safe from any thread.
class OpenedFile {
public:
    // The file at `path`, or null when it cannot be opened or locked or is no regular file (errno says
    // why: EWOULDBLOCK for a file a writer holds).
    static std::shared_ptr<OpenedFile> open(const std::string& path);
    // The whole of `file`, read now into memory; null when it cannot be read whole.
    static std::shared_ptr<OpenedFile> inMemory(const OpenedFile& file);
    // The parts, one after the other, in a file of memory (memfd) sealed against any change, named
    // `path` for log lines; null (errno says why) when it cannot be made.
    static std::shared_ptr<OpenedFile> sealedInMemory(const std::string& path, const std::vector<iovec>& parts);
    // The whole of `file`, read now into read-only memory of its own that keeps its path, size and
    // modification time; null (errno says why) when it cannot be read whole. For a disk thread: it reads
    // the file.
    static std::shared_ptr<OpenedFile> copyInMemory(const OpenedFile& file);
    // The last piece of a copy (what is left past its whole 2 MiB) that is laid in a huge page of its
    // own: 1 MiB or more. So a copy wastes at most 1 MiB, and a send of a whole copy walks fewer than
    // 256 small pages, which cost about what the page cache's path does (docs/performance.md, "Copies
    // charged for what they map").
    static constexpr int64_t kHugeLastPieceBytes = int64_t{1} << 20;
    // The bytes a copy of a file of `size` bytes maps, all of them its own: its whole 2 MiB in huge pages,
    // the rest in one more huge page from kHugeLastPieceBytes on, else in whole 4 KiB pages; one page at
    // least. hugeCopyBytes is the part in huge pages.
    static int64_t copyFootprint(int64_t size);
    static int64_t hugeCopyBytes(int64_t size);
    // `file` together with `holder`, which is let go with the last copy of the result, just before the file:
    // what must last as long as the file is being sent (a viewer's statistics record, say) rides with the range.
    static std::shared_ptr<OpenedFile> keptWith(std::shared_ptr<OpenedFile> file, std::shared_ptr<void> holder);

    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // -1 for a file held in memory.
    int descriptor() const { return m_descriptor; }
    // The bytes of a copy in memory (copyInMemory), which never change; null for any other file.
    const char* memory() const { return m_reading == Reading::kCopy ? m_memory : nullptr; }
    // The bytes a copy in memory maps (copyFootprint of its size); 0 for any other file.
    int64_t mappedBytes() const { return m_reading == Reading::kCopy ? static_cast<int64_t>(m_memoryBytes) : 0; }
    // A sealed file of memory: its pages are memory, which a loop sends without waiting (sendfile).
    bool sealed() const { return m_reading == Reading::kSealed; }
    // Whether a loop may try to read the file without waiting: false for a file of a file system whose
    // reads may ask a server, and once such a read was refused (EOPNOTSUPP).
    bool loopMayRead() const { return m_reading == Reading::kLoopMayTry && !m_loopReadsRefused.load(std::memory_order_relaxed); }
    // Whether even a cached read, a lock call or a close may ask a server (a network or FUSE mount): no
    // loop makes any call on such a file.
    bool asksAServer() const { return m_reading == Reading::kDiskThreads; }
    // The size and modification time (milliseconds since the epoch) when it was opened.
    int64_t size() const { return m_size; }
    int64_t modifiedMs() const { return m_modifiedMs; }
    const std::string& path() const { return m_path; }
    // Reads up to `length` bytes from `offset` without moving any position; fewer only at the end of
    // the file, -1 on failure.
    int readAt(int64_t offset, void* buffer, int length) const;
    // Reads up to `length` bytes from `offset` only as far as the page cache holds them (RWF_NOWAIT);
    // 0 at the end of the file, -1 on failure: EAGAIN when the first byte is not in the page cache, and
    // EOPNOTSUPP when the file system cannot tell, after which loopMayRead says no.
    int readWithoutWaiting(int64_t offset, void* buffer, int length) const;
    // The shared lock taken again without waiting (false while a writer holds the file), and let go.
    [[nodiscard]] bool lockShared() const;
    void unlock() const;
    // A client begins or ends holding it (ClientFileCharge::heldBy): whether it is the first, or was the
    // last, so that its descriptor is counted once however many clients hold it.
    bool holderCame() const { return m_holders.fetch_add(1, std::memory_order_relaxed) == 0; }
    bool holderWent() const { return m_holders.fetch_sub(1, std::memory_order_relaxed) == 1; }

private:
    enum class Reading {
        kLoopMayTry,   // a file of a local disk
        kDiskThreads,  // a file of a file system whose reads may ask a server
        kSealed,       // a sealed file of memory
        kInMemory,     // bytes held in memory, no descriptor
        kCopy,         // a copy in memory of its own (m_memory, m_memoryBytes), no descriptor
    };

    OpenedFile(int descriptor, int64_t size, int64_t modifiedMs, std::string path, std::string bytes,
               Reading reading, char* memory = nullptr, size_t memoryBytes = 0);

    const int m_descriptor;
    const Reading m_reading;
    mutable std::atomic<bool> m_loopReadsRefused{false};
    mutable std::atomic<int> m_holders{0};  // clients holding it
    const int64_t m_size;
    const int64_t m_modifiedMs;
    const std::string m_path;
    const std::string m_bytes;  // a file held in memory
    char* const m_memory;       // a copy's mapping, read-only, and its length
    const size_t m_memoryBytes;
};
