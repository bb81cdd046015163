#pragma once

#include <cstdint>

// Names shared by the MP4 file library's writer (MP4File) and reader (MP4FileReader).
namespace mp4lib {

// A track's number in its file (tkhd track_ID); 0 stands for "no track".
using TrackId = uint32_t;
constexpr TrackId kNoTrack = 0;

// The two kinds of media the library writes and reads: H.264 video ("vide" handler, avc1 sample entry)
// and MPEG-4 AAC audio ("soun" handler, mp4a sample entry).
enum class TrackKind { Video = 1, Audio = 2 };

// Every box of the library's own files has a 32-bit size field, except an mdat whose media does not fit.
constexpr uint64_t kMaxBoxSize32 = 0xFFFFFFFFu;

}  // namespace mp4lib
