#pragma once

#include <cstddef>
#include <cstdint>

#include "media/MessageTypes.h"

// The numbers of the FLV file layout that the reader and the writer share; the tag types are the message
// types of audio, video and data (MessageType).
namespace FlvFormat {

// "FLV", version, flags and the u32 header size; the first previous-tag-size field follows it.
constexpr int kFileHeaderSize = 9;
constexpr int kTagHeaderSize = 11;
// A tag read from the previous-tag-size field before it: those 4 bytes, then its 11-byte header.
constexpr int kTagPrefixSize = 4 + kTagHeaderSize;
// The tag header's 24-bit body size field.
constexpr int kMaxBodySize = 0xFFFFFF;
constexpr int kAvcCodecId = 7;
// The sound formats of an audio tag's first byte (its high four bits) that the server tells apart.
constexpr int kMp3SoundFormat = 2;
constexpr int kPcmuSoundFormat = 8;  // G.711 mu-law
constexpr int kAacSoundFormat = 10;
constexpr uint8_t kAvcNalUnits = 1;  // AVC packet type of coded pictures

// Whether a video tag body starts a picture a player can begin with: frame type 1 (key frame) and, for
// AVC, a tag of coded pictures. AVC sequence headers and end-of-sequence tags carry frame type 1 too, but
// a seek that lands on one plays nothing new (the end-of-sequence tag ffmpeg writes last plays nothing at
// all), so the key-frame index leaves them out. `size` counts the bytes available at `body`.
inline bool startsWithKeyFrame(const uint8_t* body, size_t size) {
    if (size < 1 || (body[0] >> 4) != 1) return false;
    if ((body[0] & 0x0F) != kAvcCodecId) return true;
    return size >= 2 && body[1] == kAvcNalUnits;
}

}  // namespace FlvFormat
