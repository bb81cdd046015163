#include "mp4lib/MovieBoxes.h"

#include <ctime>

namespace mp4lib {

namespace {

constexpr uint64_t kSecondsFrom1904To1970 = 2082844800;
constexpr uint32_t kFixedOne = 0x00010000;  // 1.0 in 16.16
constexpr uint16_t kLanguageUndetermined = 0x55C4;  // "und", packed ISO-639-2/T

void putBox(ByteVectorWriter& out, const char* type, const ByteString& body) {
    out.Put32(uint32_t(8 + body.size()));
    out.PutType(type);
    out.PutBytes(body.data(), body.size());
}

// An stsd body with one sample entry.
ByteString sampleDescription(const char* entryType, const ByteString& entry) {
    ByteVectorWriter out;
    out.PutVersionAndFlags(0, 0);
    out.Put32(1);
    putBox(out, entryType, entry);
    return out.take();
}

void putUnityMatrix(ByteVectorWriter& out) {
    const uint32_t matrix[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
    for (uint32_t value : matrix) out.Put32(value);
}

// Version 0 holds the times and the duration in 32 bits; version 1, in 64, when one of them needs it.
bool needsWideTimes(const HeaderTimes& times, uint64_t duration) {
    return times.creation > 0xFFFFFFFFu || times.modification > 0xFFFFFFFFu || duration > 0xFFFFFFFFu;
}

void putTime(ByteVectorWriter& out, bool wide, uint64_t value) {
    if (wide) {
        out.Put64(value);
    } else {
        out.Put32(uint32_t(value));
    }
}

// Version and flags, creation and modification times, `middle` (time scale or track id and a reserved
// word, both 32-bit), then the duration.
void putTimedHeader(ByteVectorWriter& out, uint32_t flags, const HeaderTimes& times, const uint32_t* middle,
                    int middleCount, uint64_t duration) {
    bool wide = needsWideTimes(times, duration);
    out.PutVersionAndFlags(wide ? 1 : 0, flags);
    putTime(out, wide, times.creation);
    putTime(out, wide, times.modification);
    for (int i = 0; i < middleCount; ++i) out.Put32(middle[i]);
    putTime(out, wide, duration);
}

// Channel configuration of an AudioSpecificConfig: 5 bits object type, 4 bits frequency index (with
// 24 bits of explicit frequency after index 15), then 4 bits channel configuration.
uint16_t channelCount(const ByteString& config) {
    if (config.size() < 2) return 2;
    uint32_t bits = (uint32_t(config[0]) << 8) | config[1];
    uint32_t frequencyIndex = (bits >> 7) & 0x0F;
    if (frequencyIndex == 0x0F) return 2;
    uint32_t channels = (bits >> 3) & 0x0F;
    return channels >= 1 && channels <= 2 ? uint16_t(channels) : 2;
}

}  // namespace

uint64_t Mp4TimeNow() { return uint64_t(std::time(nullptr)) + kSecondsFrom1904To1970; }

ByteString BuildFtypBody() {
    ByteVectorWriter out;
    out.PutType("mp42");
    out.Put32(0);
    out.PutType("mp42");
    out.PutType("isom");
    return out.take();
}

ByteString BuildMvhdBody(const HeaderTimes& times, uint32_t timeScale, uint64_t duration, uint32_t nextTrackId) {
    ByteVectorWriter out;
    putTimedHeader(out, 0, times, &timeScale, 1, duration);
    out.Put32(kFixedOne);  // rate 1.0
    out.Put16(0x0100);     // volume 1.0
    out.PutZeros(10);      // reserved
    putUnityMatrix(out);
    out.PutZeros(24);  // pre_defined
    out.Put32(nextTrackId);
    return out.take();
}

ByteString BuildTkhdBody(const HeaderTimes& times, TrackId trackId, uint64_t duration, TrackKind kind, uint16_t width,
                         uint16_t height) {
    ByteVectorWriter out;
    const uint32_t middle[2] = {trackId, 0};
    putTimedHeader(out, 1 /* track enabled */, times, middle, 2, duration);
    out.PutZeros(8);  // reserved
    out.Put16(0);     // layer
    out.Put16(0);     // alternate group
    out.Put16(kind == TrackKind::Audio ? 0x0100 : 0);  // volume
    out.Put16(0);                                      // reserved
    putUnityMatrix(out);
    out.Put32(uint32_t(width) << 16);
    out.Put32(uint32_t(height) << 16);
    return out.take();
}

ByteString BuildMdhdBody(const HeaderTimes& times, uint32_t timeScale, uint64_t duration) {
    ByteVectorWriter out;
    putTimedHeader(out, 0, times, &timeScale, 1, duration);
    out.Put16(kLanguageUndetermined);
    out.Put16(0);  // pre_defined
    return out.take();
}

const char* HandlerType(TrackKind kind) { return kind == TrackKind::Video ? "vide" : "soun"; }

ByteString BuildHdlrBody(TrackKind kind) {
    static const char kVideoName[] = "VideoHandler";
    static const char kAudioName[] = "SoundHandler";
    ByteVectorWriter out;
    out.PutVersionAndFlags(0, 0);
    out.Put32(0);  // pre_defined
    out.PutType(HandlerType(kind));
    out.PutZeros(12);  // reserved
    if (kind == TrackKind::Video) {
        out.PutBytes(kVideoName, sizeof(kVideoName));
    } else {
        out.PutBytes(kAudioName, sizeof(kAudioName));
    }
    return out.take();
}

ByteString BuildMediaHeaderBody(TrackKind kind) {
    ByteVectorWriter out;
    if (kind == TrackKind::Video) {
        out.PutVersionAndFlags(0, 1);
        out.PutZeros(8);  // graphics mode copy, opcolor
    } else {
        out.PutVersionAndFlags(0, 0);
        out.PutZeros(4);  // balance, reserved
    }
    return out.take();
}

ByteString BuildDrefBody() {
    ByteVectorWriter url;
    url.PutVersionAndFlags(0, 1);  // self-contained: no location follows
    ByteVectorWriter out;
    out.PutVersionAndFlags(0, 0);
    out.Put32(1);
    putBox(out, "url ", url.bytes());
    return out.take();
}

ByteString BuildVideoStsdBody(uint16_t width, uint16_t height, const AvcConfiguration& configuration) {
    ByteVectorWriter entry;
    entry.PutZeros(6);  // reserved
    entry.Put16(1);     // data_reference_index
    entry.PutZeros(16);  // pre_defined, reserved
    entry.Put16(width);
    entry.Put16(height);
    entry.Put32(0x00480000);  // 72 dpi
    entry.Put32(0x00480000);
    entry.Put32(0);   // reserved
    entry.Put16(1);   // frame_count
    entry.PutZeros(32);  // compressorname
    entry.Put16(0x0018);  // depth
    entry.Put16(0xFFFF);  // pre_defined -1
    putBox(entry, "avcC", BuildAvcCBody(configuration));
    return sampleDescription("avc1", entry.bytes());
}

ByteString BuildAudioStsdBody(uint32_t timeScale, const EsConfiguration& configuration) {
    ByteVectorWriter entry;
    entry.PutZeros(6);  // reserved
    entry.Put16(1);     // data_reference_index
    entry.PutZeros(8);  // reserved
    entry.Put16(channelCount(configuration.decoderSpecificInfo));
    entry.Put16(16);  // sample size
    entry.PutZeros(4);  // pre_defined, reserved
    entry.Put32(timeScale <= 0xFFFF ? timeScale << 16 : 0);  // 16.16 sample rate, when it fits
    putBox(entry, "esds", BuildEsdsBody(configuration));
    return sampleDescription("mp4a", entry.bytes());
}

}  // namespace mp4lib
