#pragma once

#include "mp4lib/ByteOrder.h"

#include "common/File64.h"

#include <cstdint>
#include <string>
#include <vector>

// The library's file access: every byte it reads or writes goes through one File64.
namespace mp4lib {

// Buffered big-endian writing of a file being created. Writes never fail one by one: the first failure
// is kept (ok() turns false, error() says why) and later writes do nothing, so a writer checks once
// after a sequence of puts. One thread uses an object.
class MP4Output : public BigEndianWriter<MP4Output> {
public:
    MP4Output();
    ~MP4Output();
    MP4Output(const MP4Output&) = delete;
    MP4Output& operator=(const MP4Output&) = delete;

    // Creates the file, or empties an existing one, for writing from its start.
    [[nodiscard]] bool Open(const std::string& path);
    void PutBytes(const void* data, size_t length);
    // The position the next byte goes to (written and buffered bytes counted).
    uint64_t GetPosition() const { return position_; }
    [[nodiscard]] bool SetPosition(uint64_t position);
    [[nodiscard]] bool Flush();
    // Flushes and closes; false when either failed now or a write failed before.
    bool Close();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The system's error (errno) of the call that failed; 0 while none has, or when it set none.
    int errorCode() const { return errorCode_; }

private:
    bool writeToFile(const uint8_t* data, size_t length);
    void fail(const char* operation);

    File64 file_;
    bool open_ = false;
    std::vector<uint8_t> buffer_;
    uint64_t position_ = 0;
    std::string error_;
    int errorCode_ = 0;
};

// Positioned reading of an existing file, every read checked against the file's size first.
class MP4Input {
public:
    [[nodiscard]] bool Open(const std::string& path);
    void Close();
    uint64_t GetSize() const { return size_; }
    // True only when all `length` bytes at `offset` lie inside the file and were read.
    [[nodiscard]] bool ReadAt(uint64_t offset, void* buffer, size_t length);
    // `length` bytes at `offset` into `bytes` (resized); false, and `bytes` emptied, otherwise.
    [[nodiscard]] bool ReadAt(uint64_t offset, size_t length, std::vector<uint8_t>* bytes);

private:
    File64 file_;
    bool open_ = false;
    uint64_t size_ = 0;
};

}  // namespace mp4lib
