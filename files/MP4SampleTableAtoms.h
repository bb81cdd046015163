#pragma once

#include "files/MP4Atom.h"

#include <cstdint>
#include <vector>

// The sample tables of a track. They are kept in memory, edited by trimming and relocation, and
// regenerated from memory on writing (header, version/flags, entry count, entries). A table whose entry
// count promises more entries than its box holds keeps the entries that are there (logged, stream
// marked damaged), so nothing is allocated beyond the box.

// "stsz": one size per sample, or one size for all of them with their count.
class MP4SampleSizeAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    uint64_t getSize() const override { return fixedPartLength_ + 8 + 4 * sizes_.size(); }
    bool write(MP4OutputStream& out) override;

    uint32_t getSampleCount() const { return constantSize_ != 0 ? constantCount_ : static_cast<uint32_t>(sizes_.size()); }
    // The size of sample n (from 1 to getSampleCount()).
    uint32_t getSampleSize(uint32_t sampleNumber) const {
        return constantSize_ != 0 ? constantSize_ : sizes_[sampleNumber - 1];
    }
    uint32_t getConstantSize() const { return constantSize_; }
    void removeFirstSamples(uint32_t count);

protected:
    void read(MP4DataStream& in) override;

private:
    uint32_t constantSize_ = 0;
    uint32_t constantCount_ = 0;
    std::vector<uint32_t> sizes_;  // only when constantSize_ is 0
};

// "stsc": runs of chunks with the same number of samples.
class MP4SampleToChunkAtom : public MP4Atom {
public:
    struct Entry {
        uint32_t firstChunk;  // from 1
        uint32_t samplesPerChunk;
        uint32_t descriptionIndex;
    };
    using MP4Atom::MP4Atom;
    uint64_t getSize() const override { return fixedPartLength_ + 4 + 12 * entries_.size(); }
    bool write(MP4OutputStream& out) override;

    const std::vector<Entry>& getEntries() const { return entries_; }
    void setEntries(std::vector<Entry> entries) { entries_ = std::move(entries); }

protected:
    void read(MP4DataStream& in) override;

private:
    std::vector<Entry> entries_;
};

// "stco" (4-byte offsets) and, through MP4ChunkOffset64Atom, "co64" (8-byte offsets): the file offset of
// each chunk. An offset that no longer fits 4 bytes after a move fails the write of an "stco".
class MP4ChunkOffsetAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    uint64_t getSize() const override { return fixedPartLength_ + 4 + entryBytes() * offsets_.size(); }
    bool write(MP4OutputStream& out) override;
    void shiftChunkOffsets(int64_t delta) override;

    const std::vector<uint64_t>& getOffsets() const { return offsets_; }
    void setOffsets(std::vector<uint64_t> offsets) { offsets_ = std::move(offsets); }

protected:
    void read(MP4DataStream& in) override;
    virtual int entryBytes() const { return 4; }

private:
    std::vector<uint64_t> offsets_;
};

class MP4ChunkOffset64Atom : public MP4ChunkOffsetAtom {
public:
    using MP4ChunkOffsetAtom::MP4ChunkOffsetAtom;

protected:
    int entryBytes() const override { return 8; }
};

// "stss": the numbers (from 1) of the sync samples (key frames).
class MP4SyncSampleAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;
    uint64_t getSize() const override { return fixedPartLength_ + 4 + 4 * samples_.size(); }
    bool write(MP4OutputStream& out) override;

    const std::vector<uint32_t>& getSamples() const { return samples_; }
    void setSamples(std::vector<uint32_t> samples) { samples_ = std::move(samples); }

protected:
    void read(MP4DataStream& in) override;

private:
    std::vector<uint32_t> samples_;
};

// Runs of samples that share one value: "stts" (decode-time deltas) and "ctts" (composition offsets;
// in version 1 the value is signed).
class MP4SampleRunAtom : public MP4Atom {
public:
    struct Run {
        uint32_t count;
        uint32_t value;
    };
    using MP4Atom::MP4Atom;
    uint64_t getSize() const override { return fixedPartLength_ + 4 + 8 * runs_.size(); }
    bool write(MP4OutputStream& out) override;

    const std::vector<Run>& getRuns() const { return runs_; }
    int getVersion() const { return version_; }
    // Drops the runs and samples before sample number `first` (from 1).
    void dropSamplesBefore(uint32_t first);

protected:
    void read(MP4DataStream& in) override;

private:
    std::vector<Run> runs_;
};

class MP4TimeToSampleAtom : public MP4SampleRunAtom {
public:
    using MP4SampleRunAtom::MP4SampleRunAtom;
};

class MP4CompositionOffsetAtom : public MP4SampleRunAtom {
public:
    using MP4SampleRunAtom::MP4SampleRunAtom;
};
