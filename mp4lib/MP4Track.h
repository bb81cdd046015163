#pragma once

#include "mp4lib/Descriptors.h"
#include "mp4lib/MP4Types.h"
#include "mp4lib/MovieBoxes.h"
#include "mp4lib/SampleTables.h"

#include <cstdint>
#include <memory>
#include <string>

namespace mp4lib {

class MP4atom;
class MP4Output;

// One track of a file being written in two passes (see MP4File). The table pass enters every sample's
// size, duration, rendering offset and sync flag and groups the samples into chunks of one second of
// track time; the data pass fills the same chunks with the bytes, in the same order, and records where
// each chunk went. The data pass takes its chunk boundaries from the table pass's sample-to-chunk table,
// so both passes always agree on them.
//
// Video durations: a sample lasts until the next sample's decoding time (at least 1 ms, so decoding
// times always rise); the last sample repeats the step before it, or the track's sample duration when
// it is the only one. Audio samples last the time value given with them.
//
// Owned by MP4File; used on the writing thread only.
class MP4Track {
public:
    MP4Track(TrackId id, TrackKind kind, uint32_t timeScale, uint32_t sampleDuration);
    ~MP4Track();

    TrackId GetId() const { return id_; }
    TrackKind GetKind() const { return kind_; }
    uint32_t GetTimeScale() const { return timeScale_; }
    // Track time units from the first sample's start to the last sample's end (table pass).
    uint64_t GetDuration() const { return duration_; }
    uint64_t GetTotalSampleBytes() const { return tables_.TotalSampleBytes(); }

    // ---- description ----
    void SetVideoFormat(uint16_t width, uint16_t height, uint8_t profile, uint8_t profileCompatibility, uint8_t level);
    [[nodiscard]] bool AddSequenceParameterSet(const uint8_t* bytes, size_t length);
    [[nodiscard]] bool AddPictureParameterSet(const uint8_t* bytes, size_t length);
    void SetESConfiguration(const uint8_t* bytes, size_t length);

    // ---- table pass ----
    // `time`: video, the decoding time in ms; audio, the duration in track time units. `renderingOffset`
    // in ms. `placeholderOffset` stands in for the position of any chunk closed now.
    [[nodiscard]] bool WriteSampleTables(uint32_t size, int64_t time, int64_t renderingOffset, bool sync,
                                         uint64_t placeholderOffset, std::string* error);
    // See MP4File::LastSampleTimeMs.
    [[nodiscard]] bool LastSampleTimeMs(int64_t* ms) const;
    // Audio: see MP4File::LengthenLastSampleTo.
    [[nodiscard]] bool LengthenLastSampleTo(int64_t endMs, std::string* error);
    // Enters the last sample's duration, closes the last chunk and sets the audio bit rates.
    void FinishWrite(uint64_t placeholderOffset);
    std::unique_ptr<MP4atom> BuildTrakAtom(const HeaderTimes& times, uint32_t movieTimeScale);
    // A box of the built track by a dotted path below "trak"; null before BuildTrakAtom.
    MP4atom* FindAtom(const std::string& path) const;

    // ---- data pass ----
    void ResetChunkOffsets();
    [[nodiscard]] bool WriteSampleData(const uint8_t* bytes, uint32_t size, MP4Output& out, std::string* error);
    // False when the data pass wrote fewer samples than the table pass entered.
    [[nodiscard]] bool CheckDataComplete(std::string* error) const;

private:
    [[nodiscard]] bool nextVideoDuration(int64_t time, uint32_t* step, std::string* error);
    void countIntoChunk(uint64_t decodeTime, uint64_t placeholderOffset);
    void setAudioBitRates();
    uint32_t samplesInChunk(uint32_t chunk);
    std::unique_ptr<MP4atom> buildStbl();
    std::string describe(const char* operation) const;

    const TrackId id_;
    const TrackKind kind_;
    const uint32_t timeScale_;
    const uint32_t sampleDuration_;
    const uint32_t minimumStep_;  // 1 ms in track time units, at least one unit

    uint16_t width_ = 0;
    uint16_t height_ = 0;
    AvcConfiguration avc_;
    EsConfiguration es_;

    SampleTables tables_;
    // Table pass.
    int64_t firstTimeMs_ = 0;       // video: the first sample's decoding time as given
    uint64_t lastDecodeTime_ = 0;   // the last entered sample's, track time units
    uint32_t lastDuration_ = 0;     // the last duration entered
    uint32_t chunkSamples_ = 0;     // samples in the chunk being filled
    uint64_t chunkStartTime_ = 0;
    uint64_t duration_ = 0;
    // Data pass.
    bool dataPassReady_ = false;
    uint32_t samplesWritten_ = 0;
    uint32_t chunksWritten_ = 0;
    size_t chunkRun_ = 0;  // the sample-to-chunk run of the chunk being filled
    ByteString chunkBuffer_;
    uint32_t chunkBufferSamples_ = 0;

    MP4atom* trak_ = nullptr;  // owned by the movie box
};

}  // namespace mp4lib
