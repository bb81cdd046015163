/*
 * Builds prefix indexes over a read track's stts, ctts and stsc runs, once, in the constructor.
 * Each index holds the 0-based index of a run's first sample, so Locate finds a sample's run by
 * binary search. Locate then combines the sample's decoding time, file offset, rendering offset,
 * size and sync flag. For variable sample sizes, fileOffset sums sizes within the chunk and keeps
 * its last result, so the next lookup in the same chunk only adds the sizes in between.
 */
#include "mp4lib/SampleLocator.h"

#include <algorithm>

namespace mp4lib {

namespace {
// The run holding 0-based `index`, given each run's first index in ascending order; runs.size() if none.
size_t findRun(const std::vector<uint64_t>& firstIndexes, uint64_t index) {
    // upper_bound finds the first run starting after `index`, so the run before it holds the
    // index; for example, first indexes {0, 10, 25} and index 12 give run 1.
    auto after = std::upper_bound(firstIndexes.begin(), firstIndexes.end(), index);
    // Only an empty list or an index before the first run's start ends up here.
    if (after == firstIndexes.begin()) return firstIndexes.size();
    return size_t(after - firstIndexes.begin()) - 1;
}
}  // namespace

SampleLocator::SampleLocator(const SampleTables& tables) : tables_(tables) {
    indexTimes();
    indexOffsets();
    indexChunks();
}

void SampleLocator::indexTimes() {
    uint64_t sample = 0;
    uint64_t time = 0;
    for (const TimeToSampleRun& run : tables_.TimeToSample()) {
        timeRunFirstSample_.push_back(sample);
        timeRunFirstTime_.push_back(time);
        sample += run.sampleCount;
        // The sums are 64-bit so that many 32-bit counts and deltas cannot overflow; for example,
        // runs {3 × 100, 2 × 40} give first samples {0, 3} and first times {0, 300}.
        time += uint64_t(run.sampleCount) * run.sampleDelta;
    }
}

void SampleLocator::indexOffsets() {
    uint64_t sample = 0;
    for (const CompositionOffsetRun& run : tables_.CompositionOffsets()) {
        offsetRunFirstSample_.push_back(sample);
        sample += run.sampleCount;
    }
}

// A run reaches up to the next run's first chunk, the last one up to the last chunk offset. The runs
// must start at chunk 1 or later, ascend and stay inside the chunk offsets; the first run that does not
// ends the usable table there.
void SampleLocator::indexChunks() {
    const std::vector<SampleToChunkRun>& runs = tables_.SampleToChunk();
    uint64_t chunkCount = tables_.ChunkOffsets().size();
    uint64_t sample = 0;
    uint64_t previousFirst = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        uint64_t first = runs[i].firstChunk;
        // A run that does not move past the previous one, or that starts beyond the last chunk,
        // ends the usable table, and every later sample fails to locate.
        if (first <= previousFirst || first > chunkCount) break;
        uint64_t end = chunkCount + 1;
        // The next run bounds this one only when it would itself be usable; otherwise this run
        // reaches the last chunk, just before the loop breaks on it.
        if (i + 1 < runs.size() && runs[i + 1].firstChunk > first && runs[i + 1].firstChunk <= chunkCount) {
            end = runs[i + 1].firstChunk;
        }
        // For example, with 5 chunk offsets and runs {1, 4 per chunk} and {3, 2 per chunk}, the
        // first run covers chunks 1–2 (8 samples) and the second covers chunks 3–5 (6 samples from
        // index 8).
        uint64_t samples = (end - first) * runs[i].samplesPerChunk;
        chunkRuns_.push_back({sample, samples, first, runs[i].samplesPerChunk});
        chunkRunFirstSample_.push_back(sample);
        sample += samples;
        previousFirst = first;
    }
}

bool SampleLocator::Locate(uint32_t sampleId, SampleLocation* location) {
    // Rejecting ids beyond the stsz count keeps the SampleSize index below in range.
    if (sampleId == 0 || sampleId > tables_.SampleCount()) return false;
    uint64_t index = sampleId - 1;
    if (!decodeTime(index, &location->decodeTime)) return false;
    if (!fileOffset(index, &location->fileOffset)) return false;
    location->renderingOffset = renderingOffset(index);
    location->size = tables_.SampleSize(uint32_t(index));
    location->sync = sync(sampleId);
    return true;
}

bool SampleLocator::decodeTime(uint64_t index, uint64_t* time) const {
    size_t run = findRun(timeRunFirstSample_, index);
    if (run == timeRunFirstSample_.size()) return false;
    uint64_t inRun = index - timeRunFirstSample_[run];
    const TimeToSampleRun& entry = tables_.TimeToSample()[run];
    // The last run's index also matches indexes past its end, so a sample beyond stts is rejected
    // here.
    if (inRun >= entry.sampleCount) return false;
    *time = timeRunFirstTime_[run] + inRun * entry.sampleDelta;
    return true;
}

// Samples past the end of ctts have no offset, as players take it.
int64_t SampleLocator::renderingOffset(uint64_t index) const {
    size_t run = findRun(offsetRunFirstSample_, index);
    if (run == offsetRunFirstSample_.size()) return 0;
    const CompositionOffsetRun& entry = tables_.CompositionOffsets()[run];
    if (index - offsetRunFirstSample_[run] >= entry.sampleCount) return 0;
    return entry.sampleOffset;
}

bool SampleLocator::sync(uint32_t sampleId) const {
    // A track without stss has every sample as a sync sample; the list is ascending, which
    // binary_search requires.
    if (!tables_.HasSyncTable()) return true;
    const std::vector<uint32_t>& syncSamples = tables_.SyncSamples();
    return std::binary_search(syncSamples.begin(), syncSamples.end(), sampleId);
}

bool SampleLocator::fileOffset(uint64_t index, uint64_t* offset) {
    size_t runIndex = findRun(chunkRunFirstSample_, index);
    if (runIndex == chunkRuns_.size()) return false;
    const ChunkRun& run = chunkRuns_[runIndex];
    if (index - run.firstSample >= run.sampleCount) return false;
    // For example, a run from index 8 at chunk 3 with 2 samples per chunk puts index 11 in chunk
    // 4, whose first sample is index 10.
    uint64_t chunkInRun = (index - run.firstSample) / run.samplesPerChunk;
    uint64_t chunk = run.firstChunk + chunkInRun;
    uint64_t chunkFirstIndex = run.firstSample + chunkInRun * run.samplesPerChunk;
    // indexChunks keeps every run inside the chunk offsets, so `chunk - 1` is in range.
    uint64_t position = tables_.ChunkOffsets()[chunk - 1];
    // With one constant size the offset is a product, and the cache is neither used nor updated.
    if (tables_.ConstantSampleSize() != 0) {
        *offset = position + (index - chunkFirstIndex) * tables_.ConstantSampleSize();
        return true;
    }
    uint64_t from = chunkFirstIndex;
    // The previous result is reused only if it was in the same chunk and not past this sample; a
    // lookup going backwards starts again at the chunk's first sample.
    if (cachedChunk_ == chunk && cachedIndex_ >= chunkFirstIndex && cachedIndex_ <= index) {
        from = cachedIndex_;
        position = cachedOffset_;
    }
    for (uint64_t i = from; i < index; ++i) position += tables_.SampleSize(uint32_t(i));
    cachedChunk_ = chunk;
    cachedIndex_ = index;
    cachedOffset_ = position;
    *offset = position;
    return true;
}

}  // namespace mp4lib
