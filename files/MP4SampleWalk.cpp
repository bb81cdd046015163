/*
 * Checks that a track's sample tables agree with its chunks and media size, and walks its samples
 * in file order. For each sample the walk gives the offset, size, time and key-frame flag. It goes
 * chunk by chunk through the sample-to-chunk runs; within a chunk each sample starts where the
 * previous one ended, and times add up the "stts" deltas. The sample-to-chunk, chunk-offset and
 * sample-size tables are dereferenced without checks, while the time-to-sample and sync tables may
 * be null. Once a walk ends it stays ended.
 */
#include "files/MP4SampleWalk.h"

#include "common/Log.h"
#include "files/MP4SampleTableAtoms.h"

#include <algorithm>
#include <limits>

namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    // For example, a = max - 1 and b = 5 give max instead of wrapping.
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// How many samples the chunks of the sample-to-chunk runs hold, counting only chunks that have an offset.
uint64_t chunkCapacity(const MP4TrackTables& tables) {
    const auto& entries = tables.sampleToChunk->getEntries();
    const uint64_t chunks = tables.chunkOffsets->getOffsets().size();
    uint64_t capacity = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        uint64_t first = entries[i].firstChunk;
        // The last run reaches the final chunk (exclusive end chunks + 1), and any run is clipped
        // to the chunks that have offsets.
        uint64_t end = i + 1 < entries.size() ? entries[i + 1].firstChunk : chunks + 1;
        end = std::min(end, chunks + 1);
        // Runs that start at chunk 0 or do not start after the previous one add nothing. For
        // example, runs {1, 10} and {3, 5} over 4 chunks give (3-1)*10 + (5-3)*5 = 30.
        if (first == 0 || end <= first) continue;
        // Both factors are below 2^32, so the product fits.
        capacity = saturatingAdd(capacity, (end - first) * entries[i].samplesPerChunk);
    }
    return capacity;
}

uint64_t sampleBytes(const MP4SampleSizeAtom& sizes) {
    const uint32_t count = sizes.getSampleCount();
    // Two 32-bit factors, so the product fits in 64 bits.
    if (sizes.getConstantSize() != 0) return static_cast<uint64_t>(count) * sizes.getConstantSize();
    uint64_t total = 0;
    // At most 2^32 sizes each below 2^32, so the sum cannot overflow 64 bits.
    for (uint32_t n = 1; n <= count; ++n) total += sizes.getSampleSize(n);
    return total;
}

}  // namespace

// why is set only when false is returned; the capacity test runs first, so its message wins when
// both fail.
bool sampleTablesFit(const MP4TrackTables& tables, uint64_t mediaBytes, std::string& why) {
    const uint64_t count = tables.sampleSizes->getSampleCount();
    const uint64_t capacity = chunkCapacity(tables);
    if (count > capacity) {
        why = std::to_string(count) + " samples in chunks that hold " + std::to_string(capacity);
        return false;
    }
    const uint64_t bytes = sampleBytes(*tables.sampleSizes);
    if (bytes > mediaBytes) {
        why = std::to_string(count) + " samples of " + std::to_string(bytes) + " bytes in media data of " +
              std::to_string(mediaBytes) + " bytes";
        return false;
    }
    return true;
}

MP4SampleWalk::MP4SampleWalk(const MP4TrackTables& tables, uint64_t fileSize, uint64_t movieDuration,
                             uint32_t movieTimescale)
    : tables_(tables), fileSize_(fileSize) {
    // Every real sample takes at least a byte of the file, so the file size also bounds the count of a
    // table that gives one size for all samples.
    sampleCount_ = static_cast<uint32_t>(std::min<uint64_t>(tables.sampleSizes->getSampleCount(), fileSize));
    if (tables.syncSamples != nullptr) {
        sortedSync_ = tables.syncSamples->getSamples();
        // Sorted so that next() can use binary_search on the sync numbers.
        std::sort(sortedSync_.begin(), sortedSync_.end());
    }
    if (movieTimescale > 0 && sampleCount_ > 0) {
        // This mean is added per sample once the "stts" runs run out. For example, duration 9000
        // over 300 samples at timescale 600 gives 0.05 s.
        meanSampleSeconds_ = static_cast<double>(movieDuration) / sampleCount_ / movieTimescale;
    }
}

bool MP4SampleWalk::startChunk() {
    const auto& entries = tables_.sampleToChunk->getEntries();
    const auto& offsets = tables_.chunkOffsets->getOffsets();
    // chunk_ of 0 means no chunk has started yet, so the first call always takes the first run.
    if (chunk_ != 0 && chunk_ < lastChunkOfEntry_) {
        ++chunk_;
    } else {
        size_t next = chunk_ == 0 ? 0 : entry_ + 1;
        if (next >= entries.size()) return false;
        // Runs must start at strictly increasing chunks; otherwise the walk would revisit chunks.
        if (entries[next].firstChunk <= chunk_) {
            logWarn("mp4 sample-to-chunk run %zu starts at chunk %u, not after chunk %u; the walk ends there", next,
                    entries[next].firstChunk, chunk_);
            return false;
        }
        entry_ = next;
        chunk_ = entries[entry_].firstChunk;
        // A run ends one chunk before the next run starts (next at 5 means last chunk 4); the last
        // run goes to the final offset.
        lastChunkOfEntry_ = entry_ + 1 < entries.size() ? entries[entry_ + 1].firstChunk - 1
                                                        : static_cast<uint32_t>(offsets.size());
    }
    // chunk_ is at least 1 here, since a run must start after chunk 0, so offsets[chunk_ - 1] is
    // in range after this check.
    if (chunk_ > offsets.size()) {
        logWarn("mp4 sample-to-chunk run %zu reaches chunk %u past the %zu chunk offsets; the walk ends there", entry_,
                chunk_, offsets.size());
        return false;
    }
    offset_ = offsets[chunk_ - 1];
    indexInChunk_ = 0;
    return true;
}

double MP4SampleWalk::nextTime() {
    static const std::vector<MP4SampleRunAtom::Run> noRuns;
    const auto& runs = tables_.timeToSample != nullptr ? tables_.timeToSample->getRuns() : noRuns;
    if (runs.size() == 1) {
        units_ += runs[0].value;  // one run gives the delta of every sample, however many it counts
    } else if (runs.empty()) {
        units_ += tables_.defaultDelta;
    } else {
        while (run_ < runs.size() && usedOfRun_ >= runs[run_].count) {
            ++run_;
            usedOfRun_ = 0;
        }
        if (run_ < runs.size()) {
            units_ += runs[run_].value;
            ++usedOfRun_;
        } else {
            // Past the end of the runs, time grows by the mean sample length rather than stopping.
            extraSeconds_ += meanSampleSeconds_;
        }
    }
    return static_cast<double>(units_) / tables_.timescale + extraSeconds_;
}

bool MP4SampleWalk::next(MP4SamplePosition& sample) {
    if (ended_ || number_ >= sampleCount_) return false;
    const auto& entries = tables_.sampleToChunk->getEntries();
    // A loop rather than a single call, so chunks whose run holds zero samples are skipped.
    while (chunk_ == 0 || indexInChunk_ >= entries[entry_].samplesPerChunk) {
        if (!startChunk()) {
            ended_ = true;
            return false;
        }
    }
    uint32_t number = number_ + 1;
    uint32_t size = tables_.sampleSizes->getSampleSize(number);
    // Tested in two steps so that offset + size cannot overflow: first the offset, then the size
    // against the bytes that remain.
    if (offset_ > fileSize_ || size > fileSize_ - offset_) {
        logWarn("mp4 sample %u at %llu lies past the end of the file; the track ends there", number,
                static_cast<unsigned long long>(offset_));
        ended_ = true;
        return false;
    }
    // The first sample is at 0 and does not call nextTime(), so each delta is added at the
    // following sample; with delta 100 at timescale 1000, sample 2 is at 0.1 s.
    sample.time = number == 1 ? 0 : nextTime();
    sample.number = number;
    sample.chunk = chunk_;
    sample.entry = entry_;
    sample.indexInChunk = indexInChunk_;
    sample.samplesPerChunk = entries[entry_].samplesPerChunk;
    sample.offset = offset_;
    sample.size = size;
    // Without an "stss" table every sample counts as a sync sample.
    sample.sync = tables_.syncSamples == nullptr || std::binary_search(sortedSync_.begin(), sortedSync_.end(), number);
    // Samples of one chunk are contiguous, so the next one starts right after this one.
    offset_ += size;
    ++indexInChunk_;
    number_ = number;
    return true;
}
