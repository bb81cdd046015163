#pragma once

#include "files/MP4SampleTableAtoms.h"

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

private:
    struct Run {
        uint64_t firstSample;  // from 0
        uint64_t firstValue;   // decode units of the first sample (decode runs); unused otherwise
        uint32_t count;
        int64_t value;         // delta (decode runs) or offset (composition runs)
    };
    std::vector<Run> decodeRuns_;
    std::vector<Run> compositionRuns_;
    uint32_t timescale_;
};
