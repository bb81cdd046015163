#pragma once

#include "files/MP4SampleTableAtoms.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The composition time offsets of a video track with B-frames ("ctts"), kept apart from the box tree so
// that a reader whose boxes are freed still gives every video tag its offset. A record of the frame
// index carries only its decode time, so the sample is found again from that time through the
// decode-time runs ("stts"), then its offset through the composition runs.
class MP4CompositionTimes {
public:
    MP4CompositionTimes(const MP4TimeToSampleAtom& decodeTimes, const MP4CompositionOffsetAtom& offsets,
                        uint32_t timescale);

    // The tag's composition time (presentation minus decode time stamp, in whole milliseconds as the
    // tags round them) of the video sample decoded at `decodeSeconds`; 0 for a time that is no
    // sample's.
    int offsetMs(double decodeSeconds) const;
    // What the runs hold in memory.
    size_t memoryBytes() const {
        return sizeof(*this) + decodeRuns_.capacity() * sizeof(DecodeRun) +
               compositionRuns_.capacity() * sizeof(CompositionRun);
    }

private:
    struct DecodeRun {
        uint64_t firstSample;  // from 0
        uint64_t firstUnits;   // decode time of its first sample, in timescale units
        uint32_t count;
        uint32_t delta;
    };
    // Composition runs are about as many as the samples of a file with B-frames, so they are kept in 8
    // bytes each: a playing reader stays small.
    struct CompositionRun {
        uint32_t firstSample;  // from 0
        int32_t offset;
    };
    std::vector<DecodeRun> decodeRuns_;
    std::vector<CompositionRun> compositionRuns_;
    uint64_t compositionSamples_ = 0;
    uint32_t timescale_;
};
