#pragma once

#include "mp4lib/ByteOrder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mp4lib {

class MP4Output;

// stts: `sampleCount` samples in a row that each last `sampleDelta` track time units.
struct TimeToSampleRun {
    uint32_t sampleCount;
    uint32_t sampleDelta;
};

// ctts: `sampleCount` samples in a row whose composition time is their decoding time plus `sampleOffset`.
struct CompositionOffsetRun {
    uint32_t sampleCount;
    int64_t sampleOffset;
};

// stsc: from chunk `firstChunk` (1-based) on, every chunk holds `samplesPerChunk` samples.
struct SampleToChunkRun {
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
    uint32_t sampleDescriptionIndex;
};

// The sample tables of one track, held as compactly as the boxes hold them (runs where the boxes have
// runs), so that memory grows with the tables and never with the media. The writer fills them in sample
// order; the reader parses them from a file and looks samples up through SampleLocator.
class SampleTables {
public:
    enum class Box { Stts, Ctts, Stss, Stsz, Stsc, Stco, Co64 };
    static const char* BoxType(Box box);

    // ---- filling, in sample order ----
    // Sizes, rendering offsets and sync flags come with the sample; its duration may follow later.
    void AddSample(uint32_t size, int64_t renderingOffset, bool sync);
    void AddDuration(uint32_t duration);
    // Changes the duration of the last sample whose duration was added.
    void SetLastDuration(uint32_t duration);
    // Closes a chunk of `sampleCount` samples at file position `offset`.
    void AddChunk(uint32_t sampleCount, uint64_t offset);
    void ClearChunkOffsets() { chunkOffsets_.clear(); }
    void AddChunkOffset(uint64_t offset) { chunkOffsets_.push_back(offset); }

    // ---- what the tables hold ----
    uint32_t SampleCount() const { return sampleCount_; }
    uint32_t SampleSize(uint32_t index) const { return constantSize_ != 0 ? constantSize_ : sizes_[index]; }
    uint32_t ConstantSampleSize() const { return constantSize_; }
    uint64_t TotalSampleBytes() const { return totalBytes_; }
    uint32_t MaxSampleSize() const { return maxSize_; }
    const std::vector<TimeToSampleRun>& TimeToSample() const { return timeToSample_; }
    const std::vector<CompositionOffsetRun>& CompositionOffsets() const { return compositionOffsets_; }
    // Sample numbers (1-based, ascending) of the sync samples; meaningful only when HasSyncTable().
    const std::vector<uint32_t>& SyncSamples() const { return syncSamples_; }
    bool HasSyncTable() const { return hasSyncTable_; }
    bool HasCompositionOffsets() const;
    const std::vector<SampleToChunkRun>& SampleToChunk() const { return sampleToChunk_; }
    const std::vector<uint64_t>& ChunkOffsets() const { return chunkOffsets_; }

    // ---- boxes: body size (version and flags included) and body bytes ----
    uint64_t BoxBodySize(Box box) const;
    void WriteBoxBody(Box box, MP4Output& out) const;
    // Reads one table box body; false (and a reason in `error`) when its counts do not fit its size.
    [[nodiscard]] bool ParseBoxBody(Box box, ByteCursor& body, std::string* error);

private:
    void writeStts(MP4Output& out) const;
    void writeCtts(MP4Output& out) const;
    void writeStss(MP4Output& out) const;
    void writeStsz(MP4Output& out) const;
    void writeStsc(MP4Output& out) const;
    void writeChunkOffsets(MP4Output& out, bool wide) const;
    bool parseStts(ByteCursor& body, uint32_t count);
    bool parseCtts(ByteCursor& body, uint32_t count, bool signedOffsets);
    bool parseStss(ByteCursor& body, uint32_t count);
    bool parseStsz(ByteCursor& body);
    bool parseStsc(ByteCursor& body, uint32_t count);
    bool parseChunkOffsets(ByteCursor& body, uint32_t count, bool wide);

    uint32_t sampleCount_ = 0;
    uint32_t constantSize_ = 0;
    std::vector<uint32_t> sizes_;
    uint64_t totalBytes_ = 0;
    uint32_t maxSize_ = 0;
    std::vector<TimeToSampleRun> timeToSample_;
    std::vector<CompositionOffsetRun> compositionOffsets_;
    bool hasSyncTable_ = false;  // a written sample was not a sync sample, or a read file had an stss box
    std::vector<uint32_t> syncSamples_;
    std::vector<SampleToChunkRun> sampleToChunk_;
    uint32_t chunkCount_ = 0;
    std::vector<uint64_t> chunkOffsets_;
};

}  // namespace mp4lib
