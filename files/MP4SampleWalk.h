#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MP4ChunkOffsetAtom;
class MP4CompositionOffsetAtom;
class MP4SampleSizeAtom;
class MP4SampleToChunkAtom;
class MP4SyncSampleAtom;
class MP4TimeToSampleAtom;

// The sample tables of one track, as references into the box tree (not owned: they live as long as the
// reader's boxes).
struct MP4TrackTables {
    MP4SampleToChunkAtom* sampleToChunk = nullptr;
    MP4SampleSizeAtom* sampleSizes = nullptr;
    MP4ChunkOffsetAtom* chunkOffsets = nullptr;       // "stco" or "co64"
    MP4TimeToSampleAtom* timeToSample = nullptr;
    MP4SyncSampleAtom* syncSamples = nullptr;         // video; none: every sample is a sync sample
    MP4CompositionOffsetAtom* compositionOffsets = nullptr;  // video with B-frames
    uint32_t timescale = 0;                           // of the track's "mdhd"
    uint32_t defaultDelta = 0;                        // the delta of a track without decode times

    // The tables a walk needs are all there.
    bool usable() const { return sampleToChunk && sampleSizes && chunkOffsets && timescale > 0; }
};

// Whether the sample count and sizes of usable tables are ones a file can hold: the chunks of the
// sample-to-chunk runs have room for every sample, and the samples' bytes fit the `mediaBytes` of the
// file's media data. A crafted table declaring millions of tiny samples fails here, before a walk makes
// a frame record of each. False with the reason in `why`.
bool sampleTablesFit(const MP4TrackTables& tables, uint64_t mediaBytes, std::string& why);

// Where one sample lies and when it is decoded.
struct MP4SamplePosition {
    uint32_t number = 0;           // from 1
    uint32_t chunk = 0;            // from 1
    size_t entry = 0;              // its run in the sample-to-chunk table
    uint32_t indexInChunk = 0;     // from 0
    uint32_t samplesPerChunk = 0;
    uint64_t offset = 0;
    uint32_t size = 0;
    double time = 0;               // decode time in seconds
    bool sync = false;
};

// Walks a track's samples in file order through its sample-to-chunk runs, chunk offsets, sizes and
// decode-time deltas. A sample beyond the decode-time runs of a table with several runs advances by the
// movie's mean sample duration. The walk ends after the last sample, at a sample-to-chunk run whose
// chunks are not in the chunk-offset table or do not ascend (logged), and at a sample that lies past the
// end of the file.
class MP4SampleWalk {
public:
    MP4SampleWalk(const MP4TrackTables& tables, uint64_t fileSize, uint64_t movieDuration, uint32_t movieTimescale);

    // The next sample; false at the end of the walk.
    bool next(MP4SamplePosition& sample);

private:
    bool startChunk();
    double nextTime();

    const MP4TrackTables& tables_;
    uint64_t fileSize_;
    uint32_t sampleCount_;
    std::vector<uint32_t> sortedSync_;
    double meanSampleSeconds_ = 0;

    // Position of the walk.
    size_t entry_ = 0;
    uint32_t chunk_ = 0;          // current chunk, from 1; 0 before the first
    uint32_t lastChunkOfEntry_ = 0;
    uint32_t indexInChunk_ = 0;
    uint64_t offset_ = 0;
    uint32_t number_ = 0;         // of the last sample handed out
    // Decode time: whole timescale units while the runs last, then seconds beyond them.
    size_t run_ = 0;
    uint32_t usedOfRun_ = 0;
    uint64_t units_ = 0;
    double extraSeconds_ = 0;
    bool ended_ = false;
};
