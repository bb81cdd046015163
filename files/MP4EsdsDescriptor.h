#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class MP4DataStream;

// One MPEG-4 systems descriptor of an "esds" box (ES descriptor 3, decoder configuration 4,
// decoder-specific information 5, ...) with the descriptors nested in it. Only tag 5 keeps its payload
// (the AAC AudioSpecificConfig or the MPEG-4 video configuration).
struct MP4EsdsDescriptor {
    int tag = 0;
    uint32_t payloadSize = 0;
    uint32_t totalLength = 0;       // header and payload
    uint64_t payloadPosition = 0;   // where the payload starts in the file
    std::vector<uint8_t> payload;   // tag 5 only
    std::vector<std::unique_ptr<MP4EsdsDescriptor>> children;

    // Reads a descriptor that must end at or before `limit`; null (with a log line, the stream marked
    // damaged) when its header or payload runs past it or the nesting is deeper than any real file's.
    // The stream is left after the descriptor.
    static std::unique_ptr<MP4EsdsDescriptor> read(MP4DataStream& in, uint64_t limit, int depth = 0);

    // Every tag-5 descriptor among the children of this descriptor's children, in order.
    std::vector<const MP4EsdsDescriptor*> decoderSpecificInfos() const;
};
