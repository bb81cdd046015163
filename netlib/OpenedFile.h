#pragma once

#include <sys/uio.h>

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
// Threads: the object is immutable once opened; readAt, the accessors and the lock calls are safe from
// any thread.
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
    // `file` together with `holder`, which is let go with the last copy of the result: what must last as
    // long as the file is being sent (a viewer's statistics record, say) rides with the range.
    static std::shared_ptr<OpenedFile> keptWith(std::shared_ptr<OpenedFile> file, std::shared_ptr<void> holder);

    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // -1 for a file held in memory.
    int descriptor() const { return m_descriptor; }
    // The size and modification time (milliseconds since the epoch) when it was opened.
    int64_t size() const { return m_size; }
    int64_t modifiedMs() const { return m_modifiedMs; }
    const std::string& path() const { return m_path; }
    // Reads up to `length` bytes from `offset` without moving any position; fewer only at the end of
    // the file, -1 on failure.
    int readAt(int64_t offset, void* buffer, int length) const;
    // The shared lock taken again without waiting (false while a writer holds the file), and let go.
    [[nodiscard]] bool lockShared() const;
    void unlock() const;

private:
    OpenedFile(int descriptor, int64_t size, int64_t modifiedMs, std::string path, std::string bytes);

    const int m_descriptor;
    const int64_t m_size;
    const int64_t m_modifiedMs;
    const std::string m_path;
    const std::string m_bytes;  // a file held in memory
};
