#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The side files of the media files ("c.meta", ".vsplit.meta") store their integers little-endian,
// field by field, whatever the machine's own order: these two classes write and read such fields.

// A field of `count` bytes (1 to 8) read from memory, least significant byte first.
uint64_t littleEndianValue(const unsigned char* bytes, int count);

// Collects fields into a byte string, which the caller then publishes as a whole.
class LittleEndianWriter {
public:
    void putU8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
    void putU32(uint32_t value) { putBytes(value, 4); }
    void putU64(uint64_t value) { putBytes(value, 8); }

    const std::string& bytes() const { return bytes_; }

private:
    void putBytes(uint64_t value, int count);

    std::string bytes_;
};

// Reads fields from the start of a file and knows how many bytes are left, so that a count read from
// the file can be checked against the bytes that could hold its items before anything is allocated.
// One thread uses a reader at a time.
class LittleEndianFileReader {
public:
    explicit LittleEndianFileReader(const std::string& path);
    ~LittleEndianFileReader();
    LittleEndianFileReader(const LittleEndianFileReader&) = delete;
    LittleEndianFileReader& operator=(const LittleEndianFileReader&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Each read fails, reading nothing, when the file holds fewer bytes than the field needs.
    [[nodiscard]] bool readU8(uint8_t& value);
    [[nodiscard]] bool readU32(uint32_t& value);
    [[nodiscard]] bool readU64(uint64_t& value);
    // Whether `count` items of `itemSize` bytes each fit into the bytes that remain.
    bool fits(uint64_t count, uint64_t itemSize) const { return count <= remaining_ / itemSize; }

private:
    [[nodiscard]] bool readBytes(uint64_t& value, int count);

    std::FILE* file_ = nullptr;
    uint64_t remaining_ = 0;
};
