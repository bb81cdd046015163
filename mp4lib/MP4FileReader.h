#pragma once

#include "mp4lib/Descriptors.h"
#include "mp4lib/MP4FileIO.h"
#include "mp4lib/MP4Types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp4lib {

struct SampleLocation;

// One sample of a read track.
struct MP4SampleInfo {
    uint64_t time = 0;            // decoding time, track time units from the track's start
    int64_t renderingOffset = 0;  // presentation minus decoding time, track time units
    uint32_t size = 0;
    bool sync = false;
};

// Reads the H.264 and AAC tracks of an existing MP4 file: which tracks there are, their time scales and
// decoder configurations, and each sample's times, size, sync flag and bytes. Only the movie box is
// parsed (its sample tables are kept, as compact as the file holds them); sample bytes are read one
// sample at a time when asked for. Every box size and table count is checked against its parent box
// and the file before it is used, so a damaged or hostile file gives a failed call, never a crash or an
// allocation larger than the file's tables.
//
// Failures are results (false, track 0) with a reason in GetLastError. One thread uses an object.
class MP4FileReader {
public:
    MP4FileReader();
    ~MP4FileReader();
    MP4FileReader(const MP4FileReader&) = delete;
    MP4FileReader& operator=(const MP4FileReader&) = delete;

    // Opens the file for reading and parses its movie box.
    [[nodiscard]] bool Read(const std::string& path);
    void Close();

    // The first track of the kind ("vide" or "soun" handler) in file order; 0 when there is none.
    TrackId FindFirstTrack(TrackKind kind) const;
    // 0 for an unknown track.
    uint32_t GetTrackTimeScale(TrackId track) const;
    uint32_t GetTrackNumberOfSamples(TrackId track) const;
    // The first SPS and the first PPS of the track's avcC (NAL units without start code); false when
    // the track has no avcC or one of them is missing.
    [[nodiscard]] bool GetH264ParameterSets(TrackId track, ByteString* sequenceParameterSet,
                                            ByteString* pictureParameterSet) const;
    // The decoder-specific information (AudioSpecificConfig) of the track's esds; false when none.
    [[nodiscard]] bool GetTrackESConfiguration(TrackId track, ByteString* configuration) const;
    // `sampleId` counts from 1 up to GetTrackNumberOfSamples.
    [[nodiscard]] bool GetSampleInfo(TrackId track, uint32_t sampleId, MP4SampleInfo* info);
    // Track time units to milliseconds, rounded down.
    int64_t ConvertToMilliseconds(TrackId track, int64_t trackTime) const;
    // The sample's bytes into `bytes` (resized; one buffer can serve every sample).
    [[nodiscard]] bool ReadSample(TrackId track, uint32_t sampleId, ByteString* bytes);

    const std::string& GetLastError() const { return lastError_; }

private:
    struct Track;
    struct BoxHeader;

    bool readBoxHeader(uint64_t offset, uint64_t end, BoxHeader* box);
    bool readBoxBody(const BoxHeader& box, ByteString* body);
    bool parseMovie(const BoxHeader& moov);
    bool parseTrack(const BoxHeader& trak);
    bool parseMedia(const BoxHeader& mdia, Track* track);
    bool parseSampleTable(const BoxHeader& stbl, Track* track);
    bool parseSampleDescription(const ByteString& body, Track* track);
    const Track* findTrack(TrackId id) const;
    bool locate(TrackId id, uint32_t sampleId, const char* operation, SampleLocation* location);
    Track* findTrack(TrackId id);
    bool fail(std::string message);

    MP4Input input_;
    std::vector<std::unique_ptr<Track>> tracks_;
    std::string lastError_;
};

}  // namespace mp4lib
