#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Big-endian (MP4 byte order) writing and bounds-checked reading of box bodies.
namespace mp4lib {

using ByteString = std::vector<uint8_t>;

// The big-endian puts of every byte sink of the library; `Sink` supplies PutBytes(data, length).
template <class Sink> class BigEndianWriter {
public:
    void Put8(uint8_t value) { sink().PutBytes(&value, 1); }
    void Put16(uint16_t value) { putWidth(value, 2); }
    void Put24(uint32_t value) { putWidth(value, 3); }
    void Put32(uint32_t value) { putWidth(value, 4); }
    void Put64(uint64_t value) { putWidth(value, 8); }
    // A box type or brand: exactly four characters.
    void PutType(const char* fourChars) { sink().PutBytes(fourChars, 4); }
    void PutZeros(size_t count) {
        static const uint8_t zeros[64] = {};
        while (count > 0) {
            size_t piece = count < sizeof(zeros) ? count : sizeof(zeros);
            sink().PutBytes(zeros, piece);
            count -= piece;
        }
    }
    // Full-box header: one version byte and 24 bits of flags.
    void PutVersionAndFlags(uint8_t version, uint32_t flags) { Put32((uint32_t(version) << 24) | (flags & 0xFFFFFF)); }

private:
    Sink& sink() { return static_cast<Sink&>(*this); }
    void putWidth(uint64_t value, int width) {
        uint8_t bytes[8];
        for (int i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * (width - 1 - i)));
        sink().PutBytes(bytes, size_t(width));
    }
};

// Collects bytes in memory: the small boxes and descriptors whose body is known when they are built.
class ByteVectorWriter : public BigEndianWriter<ByteVectorWriter> {
public:
    void PutBytes(const void* data, size_t length) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), bytes, bytes + length);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Reads a box body held in memory. A read past the end yields zeros and leaves the cursor failed for
// good, so a parser reads a whole record and checks ok() once.
class ByteCursor {
public:
    ByteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteCursor(const std::vector<uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    bool ok() const { return !failed_; }
    size_t remaining() const { return size_ - position_; }
    size_t position() const { return position_; }

    uint8_t Get8() { return uint8_t(getWidth(1)); }
    uint16_t Get16() { return uint16_t(getWidth(2)); }
    uint32_t Get24() { return uint32_t(getWidth(3)); }
    uint32_t Get32() { return uint32_t(getWidth(4)); }
    uint64_t Get64() { return getWidth(8); }
    // The next `count` bytes (null, and failed, when fewer remain).
    const uint8_t* Take(size_t count) {
        if (failed_ || count > remaining()) {
            failed_ = true;
            return nullptr;
        }
        const uint8_t* start = data_ + position_;
        position_ += count;
        return start;
    }
    bool Skip(size_t count) {
        Take(count);
        return ok();
    }

private:
    uint64_t getWidth(size_t width) {
        const uint8_t* bytes = Take(width);
        if (bytes == nullptr) return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
        return value;
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
    bool failed_ = false;
};

}  // namespace mp4lib
