#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ShareLockedFile;

// The file class of the whole system: media files, recordings, indexes, time-shift and buffer files are
// read and written through it with 64-bit offsets. One owner uses an object at a time.
//
// Sharing between holders, also across processes: any number of readers may hold a file at once; a
// writer holds it alone. An open that would break this fails at once (no waiting). A write open without
// `append` empties the existing file only once it holds the file alone, and never removes it, so a
// second writer is locked out and the file keeps its identity.
//
// A write open refuses what is not a regular file (a FIFO, a device), with an ERROR that names it: a
// write into a FIFO would wait for a reader for ever. Other failures come back as results only (false,
// -1), unlogged.
class File64 {
public:
    File64();
    virtual ~File64();
    File64(const File64&) = delete;
    File64& operator=(const File64&) = delete;

    // forRead: opens an existing file. Otherwise: opens or creates the file for writing, empties it
    // unless `append` is set, and moves to its end. An object opened before is closed first.
    bool open(const char* name, bool forRead, bool append);
    // Why the last open failed (errno); EIO where what failed set none (a write open of something that
    // is no regular file, which was logged).
    int openError() const { return openError_; }
    // Bytes read, 0 at the end of the file or with no file, -1 on failure.
    int read(void* buffer, int length);
    // As read, at `offset`, without moving the position: one system call where a seek and a read take two.
    int readAt(uint64_t offset, void* buffer, int length);
    // True only when all `length` bytes were written.
    bool write(const void* data, int length);
    // Moves to the absolute offset; the new position or -1.
    int64_t seek(uint64_t offset);
    void skip(uint64_t offset);
    void seekToBegin();
    void seekToEnd();
    // The current position (after seekToEnd, the file's length); 0 with no file, -1 on failure.
    int64_t getPosition();
    // Cuts the file to `length` bytes (what a failed write left beyond goes); the position stays.
    bool truncate(uint64_t length);
    // False when there is no file object or closing fails; true when the object holds no open file.
    bool close();
    std::string getFileName() const { return fileName_; }

private:
    std::string fileName_;
    int openError_ = 0;
    std::unique_ptr<ShareLockedFile> file_;
};
