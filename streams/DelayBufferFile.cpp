#include "streams/DelayBufferFile.h"

namespace delaybuffer {

namespace {

void putLittleEndian(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLittleEndian(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

bool writeAll(FILE* file, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        size_t written = fwrite(bytes, 1, length, file);
        if (written < 1) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

bool readAll(FILE* file, uint8_t* bytes, size_t length) {
    while (length > 0) {
        size_t got = fread(bytes, 1, length, file);
        if (got < 1) return false;
        bytes += got;
        length -= got;
    }
    return true;
}

}  // namespace

bool writeRecord(FILE* file, int type, int32_t timestamp, const uint8_t* payload, int length) {
    uint8_t header[9];
    header[0] = static_cast<uint8_t>(type);
    putLittleEndian(header + 1, static_cast<uint32_t>(timestamp));
    putLittleEndian(header + 5, static_cast<uint32_t>(length));
    return writeAll(file, header, sizeof(header)) && writeAll(file, payload, static_cast<size_t>(length));
}

bool readRecord(FILE* file, Record* record) {
    uint8_t header[9];
    if (!readAll(file, header, 1)) return false;
    if (!readAll(file, header + 1, 8)) return false;
    uint32_t length = getLittleEndian(header + 5);
    if (length > kMaxPayloadBytes) return false;
    record->type = header[0];
    record->timestamp = static_cast<int32_t>(getLittleEndian(header + 1));
    record->payload.resize(length);
    return length == 0 || readAll(file, record->payload.data(), length);
}

}  // namespace delaybuffer
