/*
 * Writes and reads the delayed-live buffer's records: a fixed-size header encoded by
 * MediaRecordHeader, then the payload. The loops below finish partial reads and writes.
 */
#include "streams/DelayBufferFile.h"

#include "streams/MediaRecordHeader.h"

namespace delaybuffer {

namespace {

bool writeAll(FILE* file, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        size_t written = fwrite(bytes, 1, length, file);
        // Zero bytes written means an error, and stopping here avoids looping for ever. A short
        // count just carries on from where it stopped.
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
    uint8_t header[MediaRecordHeader::kBytes];
    encodeMediaRecordHeader({static_cast<uint8_t>(type), static_cast<uint32_t>(timestamp), static_cast<uint32_t>(length)},
                            header);
    return writeAll(file, header, sizeof(header)) && writeAll(file, payload, static_cast<size_t>(length));
}

bool readRecord(FILE* file, Record* record) {
    uint8_t bytes[MediaRecordHeader::kBytes];
    if (!readAll(file, bytes, 1)) return false;
    if (!readAll(file, bytes + 1, MediaRecordHeader::kBytes - 1)) return false;
    const MediaRecordHeader header = decodeMediaRecordHeader(bytes);
    const uint32_t length = header.length;
    // Checked before the resize, so a damaged length above 64 << 20 bytes (67108864) fails instead
    // of allocating.
    if (length > kMaxPayloadBytes) return false;
    record->type = header.kind;
    record->timestamp = static_cast<int32_t>(header.time);
    record->payload.resize(length);
    // A zero-length payload needs no read. Type and timestamp are already set even when the
    // payload read falls short.
    return length == 0 || readAll(file, record->payload.data(), length);
}

}  // namespace delaybuffer
