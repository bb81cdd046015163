/*
 * Holds a track's sample tables as run-length vectors and serves both the writer and the reader.
 * The writer appends samples, durations and chunks, then sizes and writes each box body from the
 * live vectors. The reader parses box bodies back into the same vectors. BoxBodySize and the write
 * functions must agree byte for byte, because MP4atom writes the size header before the body. Each
 * parser checks its entry count against the bytes left in the body before allocating.
 */
#include "mp4lib/SampleTables.h"

#include "mp4lib/MP4FileIO.h"

#include <algorithm>

namespace mp4lib {

namespace {
constexpr uint32_t kEntriesHeaderBytes = 8;  // version and flags, entry count
}

const char* SampleTables::BoxType(Box box) {
    switch (box) {
        case Box::Stts: return "stts";
        case Box::Ctts: return "ctts";
        case Box::Stss: return "stss";
        case Box::Stsz: return "stsz";
        case Box::Stsc: return "stsc";
        case Box::Stco: return "stco";
        case Box::Co64: return "co64";
    }
    // Reached only for a value outside the enum's named cases.
    return "????";
}

void SampleTables::AddSample(uint32_t size, int64_t renderingOffset, bool sync) {
    // The count is raised first, so the sync list below records the new sample's 1-based number.
    ++sampleCount_;
    sizes_.push_back(size);
    totalBytes_ += size;
    maxSize_ = std::max(maxSize_, size);
    // Equal consecutive offsets extend the last ctts run; for example, offsets 0, 0, 40 give runs
    // {2, 0} and {1, 40}.
    if (!compositionOffsets_.empty() && compositionOffsets_.back().sampleOffset == renderingOffset) {
        ++compositionOffsets_.back().sampleCount;
    } else {
        compositionOffsets_.push_back({1, renderingOffset});
    }
    if (sync) {
        syncSamples_.push_back(sampleCount_);
    } else {
        // The flag turns true at the first non-sync sample; until then every sample is sync, and
        // SampleLocator treats a track without the flag as all sync.
        hasSyncTable_ = true;
    }
}

void SampleTables::AddDuration(uint32_t duration) {
    if (!timeToSample_.empty() && timeToSample_.back().sampleDelta == duration) {
        ++timeToSample_.back().sampleCount;
    } else {
        timeToSample_.push_back({1, duration});
    }
}

// Changes only the last sample's duration, splitting it from a longer run; for example, run {5,
// 33} with duration 40 becomes {4, 33}, {1, 40}, and a one-sample run is changed in place.
void SampleTables::SetLastDuration(uint32_t duration) {
    // With no durations entered there is no last sample to change.
    if (timeToSample_.empty()) return;
    TimeToSampleRun& last = timeToSample_.back();
    if (last.sampleDelta == duration) return;
    if (last.sampleCount == 1) {
        last.sampleDelta = duration;
        return;
    }
    --last.sampleCount;
    timeToSample_.push_back({1, duration});
}

void SampleTables::AddChunk(uint32_t sampleCount, uint64_t offset) {
    ++chunkCount_;
    // stsc gets a new entry only when the samples per chunk change; for example, chunks of 30, 30
    // and 12 samples give entries {1, 30} and {3, 12}, all using description index 1.
    if (sampleToChunk_.empty() || sampleToChunk_.back().samplesPerChunk != sampleCount) {
        sampleToChunk_.push_back({chunkCount_, sampleCount, 1});
    }
    chunkOffsets_.push_back(offset);
}

// True only when some run has a nonzero offset; if every offset is zero, composition times equal
// decoding times.
bool SampleTables::HasCompositionOffsets() const {
    return std::any_of(compositionOffsets_.begin(), compositionOffsets_.end(),
                       [](const CompositionOffsetRun& run) { return run.sampleOffset != 0; });
}

uint64_t SampleTables::BoxBodySize(Box box) const {
    switch (box) {
        case Box::Stts: return kEntriesHeaderBytes + 8ull * timeToSample_.size();
        case Box::Ctts: return kEntriesHeaderBytes + 8ull * compositionOffsets_.size();
        case Box::Stss: return kEntriesHeaderBytes + 4ull * syncSamples_.size();
        // stsz has no entry-count header: version and flags, the constant size and the sample
        // count make 12 bytes, followed by 4 bytes per sample only when the sizes vary.
        case Box::Stsz: return 12 + (constantSize_ != 0 ? 0 : 4ull * sizes_.size());
        case Box::Stsc: return kEntriesHeaderBytes + 12ull * sampleToChunk_.size();
        case Box::Stco: return kEntriesHeaderBytes + 4ull * chunkOffsets_.size();
        case Box::Co64: return kEntriesHeaderBytes + 8ull * chunkOffsets_.size();
    }
    return 0;
}

void SampleTables::WriteBoxBody(Box box, MP4Output& out) const {
    switch (box) {
        case Box::Stts: writeStts(out); break;
        case Box::Ctts: writeCtts(out); break;
        case Box::Stss: writeStss(out); break;
        case Box::Stsz: writeStsz(out); break;
        case Box::Stsc: writeStsc(out); break;
        case Box::Stco: writeChunkOffsets(out, false); break;
        case Box::Co64: writeChunkOffsets(out, true); break;
    }
}

void SampleTables::writeStts(MP4Output& out) const {
    out.PutVersionAndFlags(0, 0);
    out.Put32(uint32_t(timeToSample_.size()));
    for (const TimeToSampleRun& run : timeToSample_) {
        out.Put32(run.sampleCount);
        out.Put32(run.sampleDelta);
    }
}

// Version 0 carries unsigned offsets; version 1, signed ones, is used only when an offset is negative.
void SampleTables::writeCtts(MP4Output& out) const {
    bool anyNegative = std::any_of(compositionOffsets_.begin(), compositionOffsets_.end(),
                                   [](const CompositionOffsetRun& run) { return run.sampleOffset < 0; });
    out.PutVersionAndFlags(anyNegative ? 1 : 0, 0);
    out.Put32(uint32_t(compositionOffsets_.size()));
    for (const CompositionOffsetRun& run : compositionOffsets_) {
        out.Put32(run.sampleCount);
        // A negative offset goes out in its 32-bit two's-complement form, which the version 1
        // header tells readers to take as signed.
        out.Put32(uint32_t(run.sampleOffset));
    }
}

void SampleTables::writeStss(MP4Output& out) const {
    out.PutVersionAndFlags(0, 0);
    out.Put32(uint32_t(syncSamples_.size()));
    for (uint32_t sample : syncSamples_) out.Put32(sample);
}

void SampleTables::writeStsz(MP4Output& out) const {
    out.PutVersionAndFlags(0, 0);
    out.Put32(constantSize_);
    out.Put32(sampleCount_);
    // The per-sample list is left out when all sizes are the same, matching BoxBodySize.
    if (constantSize_ != 0) return;
    for (uint32_t size : sizes_) out.Put32(size);
}

void SampleTables::writeStsc(MP4Output& out) const {
    out.PutVersionAndFlags(0, 0);
    out.Put32(uint32_t(sampleToChunk_.size()));
    for (const SampleToChunkRun& run : sampleToChunk_) {
        out.Put32(run.firstChunk);
        out.Put32(run.samplesPerChunk);
        out.Put32(run.sampleDescriptionIndex);
    }
}

void SampleTables::writeChunkOffsets(MP4Output& out, bool wide) const {
    out.PutVersionAndFlags(0, 0);
    out.Put32(uint32_t(chunkOffsets_.size()));
    for (uint64_t offset : chunkOffsets_) {
        if (wide) {
            out.Put64(offset);
        } else {
            // stco keeps only the low 32 bits of each offset, so offsets beyond 32 bits need co64.
            out.Put32(uint32_t(offset));
        }
    }
}

bool SampleTables::ParseBoxBody(Box box, ByteCursor& body, std::string* error) {
    // Every one of these bodies starts with version and flags; only ctts uses the version, to
    // choose signed offsets.
    uint8_t version = body.Get8();
    body.Skip(3);  // flags
    bool parsed = false;
    // stsz puts a constant size before its count, so it reads its own header.
    if (box == Box::Stsz) {
        parsed = parseStsz(body);
    } else {
        uint32_t count = body.Get32();
        // If the body is too short for the count, the cursor fails, and parsed stays false.
        if (body.ok()) {
            switch (box) {
                case Box::Stts: parsed = parseStts(body, count); break;
                case Box::Ctts: parsed = parseCtts(body, count, version == 1); break;
                case Box::Stss: parsed = parseStss(body, count); break;
                case Box::Stsc: parsed = parseStsc(body, count); break;
                case Box::Stco: parsed = parseChunkOffsets(body, count, false); break;
                case Box::Co64: parsed = parseChunkOffsets(body, count, true); break;
                case Box::Stsz: break;
            }
        }
    }
    // The same message covers both an oversized count and a body cut short inside the entries.
    if (!parsed) *error = std::string("MP4Read: ") + BoxType(box) + " box: entry count beyond the box size";
    return parsed;
}

// Every parser checks that `count` entries fit into what remains of the body before it reserves room.
bool SampleTables::parseStts(ByteCursor& body, uint32_t count) {
    // Dividing the remaining bytes avoids multiplying the count, which could overflow; for
    // example, 100 remaining bytes allow at most 12 stts entries.
    if (count > body.remaining() / 8) return false;
    timeToSample_.clear();
    timeToSample_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t samples = body.Get32();
        uint32_t delta = body.Get32();
        // Zero-sample runs are dropped, so SampleLocator's prefix indexes never repeat a first
        // index.
        if (samples != 0) timeToSample_.push_back({samples, delta});
    }
    return body.ok();
}

bool SampleTables::parseCtts(ByteCursor& body, uint32_t count, bool signedOffsets) {
    if (count > body.remaining() / 8) return false;
    compositionOffsets_.clear();
    compositionOffsets_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t samples = body.Get32();
        uint32_t offset = body.Get32();
        // Version 1 reads the 32 bits as signed; version 0 keeps them unsigned, so 0xFFFFFFFF
        // becomes 4294967295 rather than −1.
        int64_t value = signedOffsets ? int64_t(int32_t(offset)) : int64_t(offset);
        if (samples != 0) compositionOffsets_.push_back({samples, value});
    }
    return body.ok();
}

bool SampleTables::parseStss(ByteCursor& body, uint32_t count) {
    if (count > body.remaining() / 4) return false;
    syncSamples_.resize(count);
    for (uint32_t& sample : syncSamples_) sample = body.Get32();
    // SampleLocator::sync searches this list with binary_search, which needs ascending order.
    if (!std::is_sorted(syncSamples_.begin(), syncSamples_.end())) std::sort(syncSamples_.begin(), syncSamples_.end());
    // A present stss, even an empty one, means only the listed samples are sync.
    hasSyncTable_ = true;
    return body.ok();
}

bool SampleTables::parseStsz(ByteCursor& body) {
    constantSize_ = body.Get32();
    uint32_t count = body.Get32();
    if (!body.ok()) return false;
    sizes_.clear();
    sampleCount_ = count;
    // The product is taken in 64 bits; with a constant size it is the whole total, and with
    // varying sizes it starts at zero.
    totalBytes_ = uint64_t(constantSize_) * count;
    maxSize_ = count != 0 ? constantSize_ : 0;
    // With a constant size no per-sample list follows, and sizes_ stays empty.
    if (constantSize_ != 0) return true;
    if (count > body.remaining() / 4) return false;
    sizes_.resize(count);
    for (uint32_t& size : sizes_) {
        size = body.Get32();
        totalBytes_ += size;
        maxSize_ = std::max(maxSize_, size);
    }
    return body.ok();
}

bool SampleTables::parseStsc(ByteCursor& body, uint32_t count) {
    if (count > body.remaining() / 12) return false;
    // Entries are not checked here; SampleLocator::indexChunks stops at the first run out of order
    // or out of range.
    sampleToChunk_.resize(count);
    for (SampleToChunkRun& run : sampleToChunk_) {
        run.firstChunk = body.Get32();
        run.samplesPerChunk = body.Get32();
        run.sampleDescriptionIndex = body.Get32();
    }
    return body.ok();
}

bool SampleTables::parseChunkOffsets(ByteCursor& body, uint32_t count, bool wide) {
    if (count > body.remaining() / (wide ? 8 : 4)) return false;
    chunkOffsets_.resize(count);
    for (uint64_t& offset : chunkOffsets_) offset = wide ? body.Get64() : body.Get32();
    // The chunk count follows the number of offsets read.
    chunkCount_ = count;
    return body.ok();
}

}  // namespace mp4lib
