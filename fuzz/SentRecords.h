// What a transfer task sends back on its media-frame channel, read by the fuzz targets that feed the
// task: whatever the input, every record the task sends must read back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace fuzzsupport
