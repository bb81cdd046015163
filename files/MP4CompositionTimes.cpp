#include "files/MP4CompositionTimes.h"

#include "files/MP4FrameRecord.h"

#include <algorithm>
#include <cmath>

MP4CompositionTimes::MP4CompositionTimes(const MP4TimeToSampleAtom& decodeTimes,
                                         const MP4CompositionOffsetAtom& offsets, uint32_t timescale)
    : timescale_(timescale) {
    uint64_t sample = 0;
    uint64_t units = 0;
    const auto& runs = decodeTimes.getRuns();
    for (const auto& run : runs) {
        // One run gives the delta of every sample, however many it counts (as the frame index has it).
        uint32_t count = runs.size() == 1 ? UINT32_MAX : run.count;
        if (count == 0) continue;
        decodeRuns_.push_back({sample, units, count, run.value});
        sample += count;
        units += uint64_t(count) * run.value;
    }
    for (const auto& run : offsets.getRuns()) {
        if (run.count == 0 || compositionSamples_ + run.count > UINT32_MAX) continue;
        // Version 0 stores the offset unsigned, version 1 signed; writers put small negative offsets into
        // version 0 boxes as well, so both are read as signed 32-bit values.
        compositionRuns_.push_back({static_cast<uint32_t>(compositionSamples_), static_cast<int32_t>(run.value)});
        compositionSamples_ += run.count;
    }
    compositionRuns_.shrink_to_fit();
}

int MP4CompositionTimes::offsetMs(double decodeSeconds) const {
    if (timescale_ == 0 || decodeRuns_.empty() || compositionRuns_.empty()) return 0;
    double unitsDouble = std::nearbyint(decodeSeconds * timescale_);
    if (!(unitsDouble >= 0 && unitsDouble < 9.0e15)) return 0;
    auto units = static_cast<uint64_t>(unitsDouble);
    // The decode run holding that time, then the sample within it.
    auto decode = std::upper_bound(decodeRuns_.begin(), decodeRuns_.end(), units,
                                   [](uint64_t u, const DecodeRun& run) { return u < run.firstUnits; });
    if (decode == decodeRuns_.begin()) return 0;
    --decode;
    uint64_t into = units - decode->firstUnits;
    uint64_t index = decode->delta == 0 ? 0 : into / decode->delta;
    if ((decode->delta == 0 && into != 0) || (decode->delta != 0 && into % decode->delta != 0) ||
        index >= decode->count) {
        return 0;
    }
    uint64_t sample = decode->firstSample + index;
    if (sample >= compositionSamples_) return 0;
    auto composition = std::upper_bound(compositionRuns_.begin(), compositionRuns_.end(), sample,
                                        [](uint64_t s, const CompositionRun& run) { return s < run.firstSample; });
    --composition;  // the first run starts at sample 0
    double presentationSeconds = (static_cast<double>(units) + composition->offset) / timescale_;
    long long offset = static_cast<long long>(secondsToTagMs(presentationSeconds)) - secondsToTagMs(decodeSeconds);
    // The FLV composition time is a signed 24-bit field.
    return static_cast<int>(std::clamp(offset, -8388608LL, 8388607LL));
}
