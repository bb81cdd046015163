#pragma once

// The numbers of the FLV file layout that the reader and the writer share.
namespace FlvFormat {

constexpr int kAudioTag = 8;
constexpr int kVideoTag = 9;
constexpr int kDataTag = 18;
// "FLV", version, flags and the u32 header size; the first previous-tag-size field follows it.
constexpr int kFileHeaderSize = 9;
constexpr int kTagHeaderSize = 11;
// A tag read from the previous-tag-size field before it: those 4 bytes, then its 11-byte header.
constexpr int kTagPrefixSize = 4 + kTagHeaderSize;
// The tag header's 24-bit body size field.
constexpr int kMaxBodySize = 0xFFFFFF;

}  // namespace FlvFormat
