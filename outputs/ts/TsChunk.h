#pragma once

#include "netlib/SharedBytes.h"

#include <cstdint>

// The transport packets the muxer made of one frame (with the tables in front of it when it has them),
// in one block of shared bytes that every sender and segment writer holds instead of a copy.
struct TsChunk {
    SharedBytesRef bytes;       // whole 188-byte packets; null when the frame made none
    int size = 0;
    uint32_t segment = 0;       // the number of the segment the frame belongs to, from 1 on
    bool startsSegment = false; // the first frame of its segment: the chunk begins with PAT, PMT and,
                                // when the stream has video, a key frame
    int64_t previousSegmentMs = 0;  // with startsSegment: the media length of the segment before (0 for the first)
};
