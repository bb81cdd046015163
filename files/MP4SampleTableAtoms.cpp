/*
 * Reads, writes and edits the sample tables. Each read pulls the entry count through
 * readTableHeader or need() and then fills a vector of fixed-length entries. Each write emits the
 * header, version/flags and count again from the vectors. The trimming helpers and the offset
 * shift change only those vectors, so a later write reflects the edits.
 */
#include "files/MP4SampleTableAtoms.h"

#include "common/Log.h"
#include "files/MP4DataStream.h"
#include "files/MP4OutputStream.h"

#include <algorithm>

void MP4SampleSizeAtom::read(MP4DataStream& in) {
    if (!readVersionFlags(in) || !need(in, 8)) return;
    constantSize_ = static_cast<uint32_t>(in.readUInt(4));
    uint32_t count = static_cast<uint32_t>(in.readUInt(4));
    // With one size for all samples there is no per-sample list; only the count is kept.
    if (constantSize_ != 0) {
        constantCount_ = count;
        return;
    }
    // For example, 40 bytes left in the box with a count of 20 gives room for 10 sizes; 10 are
    // kept and the stream is marked damaged.
    uint64_t room = (end() - in.position()) / 4;
    if (count > room) {
        logWarn("mp4 box stsz at %llu promises %u sizes and holds %llu",
                static_cast<unsigned long long>(getSourceOffset()), count, static_cast<unsigned long long>(room));
        in.noteDamage();
        count = static_cast<uint32_t>(room);
    }
    sizes_.resize(count);
    for (uint32_t& size : sizes_) size = static_cast<uint32_t>(in.readUInt(4));
}

bool MP4SampleSizeAtom::write(MP4OutputStream& out) {
    if (!writeHeader(out, getSize()) || !writeVersionFlags(out) || out.writeInt(constantSize_, 4) == -1 ||
        out.writeInt(getSampleCount(), 4) == -1) {
        return false;
    }
    for (uint32_t size : sizes_) {
        if (out.writeInt(size, 4) == -1) return false;
    }
    return true;
}

void MP4SampleSizeAtom::removeFirstSamples(uint32_t count) {
    if (constantSize_ != 0) {
        // std::min keeps the count from wrapping; removing more samples than exist leaves zero.
        constantCount_ -= std::min(count, constantCount_);
    } else {
        sizes_.erase(sizes_.begin(), sizes_.begin() + std::min<size_t>(count, sizes_.size()));
    }
}

void MP4SampleToChunkAtom::read(MP4DataStream& in) {
    // The count comes from readTableHeader, which is given the 12-byte length of one entry.
    entries_.resize(readTableHeader(in, 12));
    for (Entry& entry : entries_) {
        entry.firstChunk = static_cast<uint32_t>(in.readUInt(4));
        entry.samplesPerChunk = static_cast<uint32_t>(in.readUInt(4));
        entry.descriptionIndex = static_cast<uint32_t>(in.readUInt(4));
    }
}

bool MP4SampleToChunkAtom::write(MP4OutputStream& out) {
    if (!writeTableHeader(out, static_cast<uint32_t>(entries_.size()))) return false;
    for (const Entry& entry : entries_) {
        if (out.writeInt(entry.firstChunk, 4) == -1 || out.writeInt(entry.samplesPerChunk, 4) == -1 ||
            out.writeInt(entry.descriptionIndex, 4) == -1) {
            return false;
        }
    }
    return true;
}

void MP4ChunkOffsetAtom::read(MP4DataStream& in) {
    // entryBytes() is virtual: 4 for "stco" and 8 for "co64" through MP4ChunkOffset64Atom, so one
    // read serves both boxes.
    offsets_.resize(readTableHeader(in, static_cast<uint64_t>(entryBytes())));
    for (uint64_t& offset : offsets_) offset = in.readUInt(entryBytes());
}

bool MP4ChunkOffsetAtom::write(MP4OutputStream& out) {
    if (!writeTableHeader(out, static_cast<uint32_t>(offsets_.size()))) return false;
    for (uint64_t offset : offsets_) {
        // An offset above 32 bits fails the whole write, after the entries before it have already
        // been written.
        if (entryBytes() == 4 && offset > UINT32_MAX) {
            logError("mp4 chunk offset %llu does not fit its stco box", static_cast<unsigned long long>(offset));
            return false;
        }
        if (out.writeInt(offset, entryBytes()) == -1) return false;
    }
    return true;
}

void MP4ChunkOffsetAtom::shiftChunkOffsets(int64_t delta) {
    // Unsigned arithmetic: the delta is negative when media data moves towards the start.
    for (uint64_t& offset : offsets_) offset += static_cast<uint64_t>(delta);
}

void MP4SyncSampleAtom::read(MP4DataStream& in) {
    samples_.resize(readTableHeader(in, 4));
    for (uint32_t& sample : samples_) sample = static_cast<uint32_t>(in.readUInt(4));
}

bool MP4SyncSampleAtom::write(MP4OutputStream& out) {
    if (!writeTableHeader(out, static_cast<uint32_t>(samples_.size()))) return false;
    for (uint32_t sample : samples_) {
        if (out.writeInt(sample, 4) == -1) return false;
    }
    return true;
}

void MP4SampleRunAtom::read(MP4DataStream& in) {
    runs_.resize(readTableHeader(in, 8));
    for (Run& run : runs_) {
        run.count = static_cast<uint32_t>(in.readUInt(4));
        run.value = static_cast<uint32_t>(in.readUInt(4));
    }
}

bool MP4SampleRunAtom::write(MP4OutputStream& out) {
    if (!writeTableHeader(out, static_cast<uint32_t>(runs_.size()))) return false;
    for (const Run& run : runs_) {
        if (out.writeInt(run.count, 4) == -1 || out.writeInt(run.value, 4) == -1) return false;
    }
    return true;
}

void MP4SampleRunAtom::dropSamplesBefore(uint32_t first) {
    // A worked case: runs {3, a}, {4, b} with first = 6 give before = 5. The first run (3 ≤ 5) is
    // removed, leaving 2, and the second run shrinks to 2. A run whose count equals what is left
    // is removed whole. A first past all samples empties the table.
    uint64_t before = first > 0 ? first - 1 : 0;  // samples to drop
    size_t run = 0;
    while (run < runs_.size() && runs_[run].count <= before) before -= runs_[run++].count;
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(run));
    if (!runs_.empty()) runs_.front().count -= static_cast<uint32_t>(before);
}
