#pragma once

#include <cstdint>
#include <string>

// A thin owner of one file descriptor with 64-bit positioning; File64 is built on it. Readers and writers
// of one file keep apart, also across processes, with flock on the descriptor: readers take a shared
// lock, writers an exclusive one, both without waiting, so that nobody reads a file half written or
// writes one being read: such an open fails at once.
class ShareLockedFile {
public:
    enum class Access { Read, Write };
    enum class Origin { Begin, Current, End };

    ShareLockedFile() = default;
    ~ShareLockedFile();
    ShareLockedFile(const ShareLockedFile&) = delete;
    ShareLockedFile& operator=(const ShareLockedFile&) = delete;

    // Read: the file must exist and be no folder. Write: the file is created when missing (mode 0644), and
    // must be a regular file (openRegularFileForWriting: anything else is refused with an ERROR); when `truncate` is
    // set it is emptied, but only after the exclusive lock is held, so that a file someone reads is
    // never cut and the file keeps its inode (it is never removed and created anew).
    bool open(const std::string& name, Access access, bool truncate);
    // Bytes read (fewer only at the end of the file), 0 at the end, -1 on failure.
    int read(void* buffer, int count);
    // As read, at `offset`, leaving the position where it was (one pread).
    int readAt(uint64_t offset, void* buffer, int count);
    // True when all `count` bytes were written.
    bool write(const void* data, int count);
    // Moves to origin + offset (forward) or origin - offset; returns the new position or -1.
    int64_t seek(uint64_t offset, Origin origin, bool forward);
    int64_t getPosition() const;
    int64_t getLength() const;
    // Cuts (or extends) the file to `length` bytes; the position stays.
    bool truncate(uint64_t length);
    // False only when the platform close fails; closing a closed file is true.
    bool close();

    bool isOpen() const { return handle_ >= 0; }

private:
    int handle_ = -1;
    bool closeOnDelete_ = false;
    std::string fileName_;
};
