// Feeds arbitrary bytes to the media-frame channel's reader as a peer would send them, split into two
// reads, and every record's body to the AVC body readers.
#include "common/MediaFrameRecord.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    MediaFrameRecordReader reader;
    const size_t split = size == 0 ? 0 : data[0] % (size + 1);
    MediaFrameRecord record;
    std::vector<uint8_t> annexB;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    for (const auto& piece : {std::make_pair(data, split), std::make_pair(data + split, size - split)}) {
        reader.feed(piece.first, piece.second);
        while (reader.next(record) == MediaFrameRecordReader::Result::Record) {
            annexB.clear();
            (void)isAvcBody(record.body);
            if (avcPacketType(record.body) == 1) (void)avcFrameToAnnexB(record.body, annexB);
            if (avcPacketType(record.body) == 0) (void)readAvcSequenceHeader(record.body, sps, pps);
        }
    }
    return 0;
}
