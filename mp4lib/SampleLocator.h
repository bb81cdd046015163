#pragma once

#include "mp4lib/SampleTables.h"

#include <cstdint>
#include <vector>

namespace mp4lib {

// Where one sample of a read track is and what it is.
struct SampleLocation {
    uint64_t decodeTime = 0;      // track time units from the track's start
    int64_t renderingOffset = 0;  // composition time minus decoding time, track time units
    uint32_t size = 0;
    bool sync = false;
    uint64_t fileOffset = 0;
};

// Looks samples up in the tables of a read track. The run tables get prefix indexes for binary search;
// the byte offset inside a chunk is summed from the chunk's first sample, continuing from the previous
// lookup when it was in the same chunk, so reading a track in order costs one step per sample.
// Tables that disagree (a sample that stts or stsc does not reach) make that sample's lookup fail.
class SampleLocator {
public:
    // `tables` must outlive the locator and stay unchanged.
    explicit SampleLocator(const SampleTables& tables);

    // `sampleId` counts from 1.
    [[nodiscard]] bool Locate(uint32_t sampleId, SampleLocation* location);

private:
    struct ChunkRun {
        uint64_t firstSample;  // 0-based index of the run's first sample
        uint64_t sampleCount;
        uint64_t firstChunk;  // 1-based
        uint32_t samplesPerChunk;
    };

    void indexTimes();
    void indexOffsets();
    void indexChunks();
    bool decodeTime(uint64_t index, uint64_t* time) const;
    int64_t renderingOffset(uint64_t index) const;
    bool sync(uint32_t sampleId) const;
    bool fileOffset(uint64_t index, uint64_t* offset);

    const SampleTables& tables_;
    std::vector<uint64_t> timeRunFirstSample_;
    std::vector<uint64_t> timeRunFirstTime_;
    std::vector<uint64_t> offsetRunFirstSample_;
    std::vector<ChunkRun> chunkRuns_;
    std::vector<uint64_t> chunkRunFirstSample_;
    // The previous lookup: its chunk (1-based, 0 for none), sample index and byte offset.
    uint64_t cachedChunk_ = 0;
    uint64_t cachedIndex_ = 0;
    uint64_t cachedOffset_ = 0;
};

}  // namespace mp4lib
