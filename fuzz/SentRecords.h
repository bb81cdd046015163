// What a transfer task sends back on its media-frame channel, read by the fuzz targets that feed the
// task: whatever the input, every record the task sends must read back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/socket.h>

#include "common/MediaFrameRecord.h"

namespace fuzzsupport {

// Takes bytes the task sent; a record among them that does not read back ends the process as the
// target's finding.
inline void takeSentRecords(MediaFrameRecordReader& reader, const uint8_t* bytes, size_t length) {
    reader.feed(bytes, length);
    MediaFrameRecord record;
    MediaFrameRecordReader::Result result;
    while ((result = reader.next(record)) == MediaFrameRecordReader::Result::Record) {
    }
    if (result == MediaFrameRecordReader::Result::Refused) {
        std::fprintf(stderr, "the task sent a record that does not read back\n");
        std::abort();
    }
}

// Reads what the task has sent so far on its end of the pair, `fd`, without waiting.
inline void readSentRecords(int fd, MediaFrameRecordReader& reader) {
    std::vector<uint8_t> chunk(65536);
    ssize_t got;
    while ((got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0) {
        takeSentRecords(reader, chunk.data(), static_cast<size_t>(got));
    }
}

}  // namespace fuzzsupport
