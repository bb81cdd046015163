#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A regular file opened for reading, shared by whoever sends from it (a reply being produced, the send
// queue of a session sending a range of it): the descriptor is closed when the last holder lets go.
// Like File64's readers it takes a shared flock without waiting, so a file a writer holds is refused
// and a file being sent is never emptied by a writer that opens it later.
//
// Threads: the object is immutable once opened (but for keepUntilClosed, called before it is shared);
// readAt and the accessors are safe from any thread.
class OpenedFile {
public:
    // The file at `path`, or null when it cannot be opened or locked or is no regular file.
    static std::shared_ptr<OpenedFile> open(const std::string& path);

    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    int descriptor() const { return m_descriptor; }
    // The size and modification time (milliseconds since the epoch) when it was opened.
    int64_t size() const { return m_size; }
    int64_t modifiedMs() const { return m_modifiedMs; }
    const std::string& path() const { return m_path; }
    // Reads up to `length` bytes from `offset` without moving any position; fewer only at the end of
    // the file, -1 on failure.
    int readAt(int64_t offset, void* buffer, int length) const;
    // `holder` is let go with the file, once its last sender is done: what must last as long as the
    // file is being sent (a viewer's statistics record, say) lives in it.
    void keepUntilClosed(std::shared_ptr<void> holder) { m_holder = std::move(holder); }

private:
    OpenedFile(int descriptor, int64_t size, int64_t modifiedMs, std::string path);

    const int m_descriptor;
    const int64_t m_size;
    const int64_t m_modifiedMs;
    const std::string m_path;
    std::shared_ptr<void> m_holder;
};
