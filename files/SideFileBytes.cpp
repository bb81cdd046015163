/*
 * Encodes and decodes little-endian fields byte by byte with shifts, so the result does not depend
 * on the machine's byte order. The file reader takes the bytes left from the file's size when it
 * opens and refuses any read longer than that.
 */
#include "files/SideFileBytes.h"

#include <sys/stat.h>

uint64_t littleEndianValue(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    // Starting from the last byte, each shift moves the earlier bytes up: the bytes 0x34 0x12 give
    // 0x1234.
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

void LittleEndianWriter::putBytes(uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

LittleEndianFileReader::LittleEndianFileReader(const std::string& path) {
    file_ = std::fopen(path.c_str(), "rbe");
    struct stat info {};
    // Anything that is not a regular file is closed and treated as unopened, so remaining_ always
    // comes from a real file's size.
    if (file_ != nullptr && (fstat(fileno(file_), &info) != 0 || !S_ISREG(info.st_mode))) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (file_ != nullptr) remaining_ = static_cast<uint64_t>(info.st_size);
}

LittleEndianFileReader::~LittleEndianFileReader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool LittleEndianFileReader::readU8(uint8_t& value) {
    uint64_t wide = 0;
    if (!readBytes(wide, 1)) return false;
    value = static_cast<uint8_t>(wide);
    return true;
}

bool LittleEndianFileReader::readU32(uint32_t& value) {
    uint64_t wide = 0;
    if (!readBytes(wide, 4)) return false;
    value = static_cast<uint32_t>(wide);
    return true;
}

bool LittleEndianFileReader::readU64(uint64_t& value) { return readBytes(value, 8); }

bool LittleEndianFileReader::readBytes(uint64_t& value, int count) {
    unsigned char bytes[8];
    // The remaining_ check comes before fread, so a field longer than what is left is refused
    // without being read.
    if (file_ == nullptr || remaining_ < static_cast<uint64_t>(count) ||
        std::fread(bytes, 1, static_cast<size_t>(count), file_) != static_cast<size_t>(count)) {
        return false;
    }
    remaining_ -= static_cast<uint64_t>(count);
    value = littleEndianValue(bytes, count);
    return true;
}
