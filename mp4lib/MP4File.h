#pragma once

#include "mp4lib/MP4FileIO.h"
#include "mp4lib/MP4Types.h"
#include "mp4lib/MovieBoxes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp4lib {

class MP4atom;
class MP4Track;

// Writes an MP4 file whose movie box stands before the media data, in two passes over the samples,
// without holding the media in memory or writing it twice:
//
//   Create, SetTimeScale, AddH264VideoTrack (+ parameter sets, SetVideoProfileLevel),
//   AddAudioTrack (+ SetTrackESConfiguration, SetAudioProfileLevel)      - the movie
//   WriteSampleTables for every sample, FinishWrite                       - table pass: moov after ftyp
//   FindTrackAtom(track, "mdia.minf.stbl.co64") for each track,
//   ResetChunkOffsets for each track, BeginMdatWrite                      - mdat header after moov
//   WriteSampleData for every sample, in the same order, FinishMdatWrite  - data pass
//   RewriteAtom for each co64, Close                                      - real chunk positions
//
// The file is [ftyp][moov][mdat]: ftyp brands "mp42" (minor 0) and "mp42", "isom"; an iods with the
// profile levels; 64-bit chunk offsets (co64); the boxes have 32-bit sizes, except an mdat whose samples
// (as the table pass counted them) need its 64-bit size. Tracks are added in the table pass, before or
// between samples, and take the ids 1, 2, ... in that order.
//
// Failures are results: a call that fails returns false (or track 0, or null) and GetLastError says
// why; nothing is thrown and nothing is logged. After a failure the file is not usable as an MP4; Close
// it and delete it. Calls out of the order above fail. One thread uses an object.
class MP4File {
public:
    MP4File();
    ~MP4File();  // closes an open file as it stands
    MP4File(const MP4File&) = delete;
    MP4File& operator=(const MP4File&) = delete;

    // ---- the movie ----
    // Creates (or empties) the file and writes its ftyp box. Movie time scale 1000 until set.
    [[nodiscard]] bool Create(const std::string& path);
    [[nodiscard]] bool SetTimeScale(uint32_t movieTimeScale);
    // An H.264 track ("avc1" with "avcC"; samples carry 4-byte NAL unit lengths). `sampleDuration`
    // (track time units) is the duration of a video sample that is the only one of its track.
    [[nodiscard]] TrackId AddH264VideoTrack(uint32_t timeScale, uint32_t sampleDuration, uint16_t width,
                                            uint16_t height, uint8_t profile, uint8_t profileCompatibility,
                                            uint8_t level);
    // One SPS or PPS NAL unit, without start code or length.
    [[nodiscard]] bool AddH264SequenceParameterSet(TrackId track, const uint8_t* bytes, size_t length);
    [[nodiscard]] bool AddH264PictureParameterSet(TrackId track, const uint8_t* bytes, size_t length);
    // An MPEG-4 audio track ("mp4a" with "esds", object type indication 0x40).
    [[nodiscard]] TrackId AddAudioTrack(uint32_t timeScale);
    // The AudioSpecificConfig, the esds decoder-specific information.
    [[nodiscard]] bool SetTrackESConfiguration(TrackId track, const uint8_t* bytes, size_t length);
    // The iods profile levels (0xFF, "none required", until set); they count until FinishWrite.
    void SetVideoProfileLevel(uint8_t level);
    void SetAudioProfileLevel(uint8_t level);

    // ---- table pass ----
    // Enters one sample into its track's tables. Video: `time` is its decoding time in ms and
    // `renderingOffset` its presentation minus decoding time in ms; a sample lasts until the next one's
    // decoding time (at least 1 ms); the last repeats the step before it (`sampleDuration` when alone).
    // Audio: `time` is the sample's duration in track time units.
    [[nodiscard]] bool WriteSampleTables(TrackId track, uint32_t size, int64_t time, int64_t renderingOffset,
                                         bool sync);
    // The decoding time of the last sample entered, in ms from the track's start; false for a track
    // without samples.
    [[nodiscard]] bool LastSampleTimeMs(TrackId track, int64_t* ms);
    // Audio: the last sample entered lasts long enough for the track to end at `endMs` (ms from the
    // track's start), when it ends before; a stretch without sound (the media of a recording that lost
    // some time) keeps the samples after it at their times. False for a video track or one without samples.
    [[nodiscard]] bool LengthenLastSampleTo(TrackId track, int64_t endMs);
    // Ends the table pass: durations, chunks, the esds buffer size and bit rates are final, and the moov
    // box is written right after ftyp with placeholder chunk offsets.
    [[nodiscard]] bool FinishWrite();

    // ---- data pass ----
    // A box of a track by a dotted path below its "trak" box; null before FinishWrite or when absent.
    // Owned by this object and valid until Close.
    MP4atom* FindTrackAtom(TrackId track, const std::string& path);
    // Empties the track's chunk offsets for the data pass; track 0 does nothing.
    [[nodiscard]] bool ResetChunkOffsets(TrackId track);
    // Writes the mdat header after the moov box: 8 bytes, or 16 when the samples pass 4 GiB.
    [[nodiscard]] bool BeginMdatWrite();
    // One sample's bytes; samples come in the order and with the sizes of the table pass, and fill the
    // table pass's chunks.
    [[nodiscard]] bool WriteSampleData(TrackId track, const uint8_t* bytes, uint32_t size);
    // Writes the last chunks; false when a track got fewer samples than in the table pass.
    [[nodiscard]] bool FinishMdatWrite();
    // Writes a box again where it stands, with its current content (the co64 boxes after the data pass);
    // null does nothing. Fails when the box's size has changed.
    [[nodiscard]] bool RewriteAtom(MP4atom* atom);
    // Flushes and closes; also ends an unfinished write (the file is then incomplete).
    [[nodiscard]] bool Close();

    const std::string& GetLastError() const { return lastError_; }
    // The system's error (errno) of the creation or write of the file that failed (ENOSPC for a full
    // disk); 0 when none failed.
    int GetLastWriteError() const { return out_.errorCode(); }

private:
    enum class Phase { Closed, Tables, TablesFinished, Data, DataFinished };

    bool inPhase(Phase phase, const char* operation);
    MP4Track* findTrack(TrackId track, const char* operation);
    TrackId addTrack(std::unique_ptr<MP4Track> track);
    bool addParameterSet(TrackId id, const uint8_t* bytes, size_t length, bool picture);
    bool writeMovieBox();
    bool fail(std::string message);

    MP4Output out_;
    Phase phase_ = Phase::Closed;
    uint32_t movieTimeScale_ = 1000;
    uint8_t audioProfileLevel_ = 0xFF;
    uint8_t visualProfileLevel_ = 0xFF;
    HeaderTimes times_;
    std::vector<std::unique_ptr<MP4Track>> tracks_;
    std::unique_ptr<MP4atom> moov_;
    uint64_t mdatEnd_ = 0;  // where the data pass must end
    std::string lastError_;
};

}  // namespace mp4lib
