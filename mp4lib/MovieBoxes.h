#pragma once

#include "mp4lib/Descriptors.h"
#include "mp4lib/MP4Types.h"

#include <cstdint>

// The bodies of the fixed boxes of a movie the library writes (everything but the sample tables and
// the media data), each as one byte string.
namespace mp4lib {

// Seconds since 1904-01-01 UTC, the MP4 clock.
uint64_t Mp4TimeNow();

// Major brand "mp42", minor version 0, compatible brands "mp42" and "isom".
ByteString BuildFtypBody();

struct HeaderTimes {
    uint64_t creation = 0;
    uint64_t modification = 0;
};

ByteString BuildMvhdBody(const HeaderTimes& times, uint32_t timeScale, uint64_t duration, uint32_t nextTrackId);
ByteString BuildTkhdBody(const HeaderTimes& times, TrackId trackId, uint64_t duration, TrackKind kind, uint16_t width,
                         uint16_t height);
ByteString BuildMdhdBody(const HeaderTimes& times, uint32_t timeScale, uint64_t duration);
ByteString BuildHdlrBody(TrackKind kind);
// vmhd or smhd, by kind.
ByteString BuildMediaHeaderBody(TrackKind kind);
// dref with one self-contained "url " entry: the media is in this file.
ByteString BuildDrefBody();

// stsd with one "avc1" entry holding its "avcC".
ByteString BuildVideoStsdBody(uint16_t width, uint16_t height, const AvcConfiguration& configuration);
// stsd with one "mp4a" entry holding its "esds"; the channel count comes from the AudioSpecificConfig.
ByteString BuildAudioStsdBody(uint32_t timeScale, const EsConfiguration& configuration);

// Box type names of the track handlers.
const char* HandlerType(TrackKind kind);

}  // namespace mp4lib
