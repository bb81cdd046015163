#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IniFile;
class SplitFileMeta;

// The arithmetic and naming of split-file deliveries, apart from their I/O: a VOD file F of D ms that
// the transfer program cuts into P pieces of S seconds each, kept in the split folder Z as "1.ada",
// "2.ada", ... with "N.ini", "N.finish" and the key-frame index "N.vsplit.meta" (N: F's file name).
// Piece numbers count from 1; the times of split requests are whole seconds, media times milliseconds.
// Pure functions of their arguments, callable from any thread.

// The split folder of a VOD file (with the channel's subfolder when a channel is asked for) and the
// names of the files in it. Paths are joined with '/'.
struct SplitFolder {
    std::string folder;  // Z
    std::string name;    // N

    // F + ".vsplit", or F + ".vsplit/" + channel.
    static SplitFolder ofFile(const std::string& filePath, const std::string& channel);
    // A folder given whole (a finished folder, or a channel's subfolder): N is the name of its path
    // component that ends in ".vsplit", without that ending; "" when there is none.
    static SplitFolder ofFolder(const std::string& folder);

    std::string iniFile() const { return folder + "/" + name + ".ini"; }
    std::string finishMarker() const { return folder + "/" + name + ".finish"; }
    std::string keyFrameIndex() const { return folder + "/" + name + ".vsplit.meta"; }
    static std::string pieceName(int64_t piece) { return std::to_string(piece) + ".ada"; }
};

// P: D divided by S × 1000, plus one for a remainder; 0 when either is not positive.
int64_t splitPieceCount(int64_t durationMs, int splitSeconds);

// The media time a piece holds, as a split request gives it: from (n - 1) × S to n × S seconds.
struct PieceSpan {
    int64_t startSeconds = 0;
    int64_t endSeconds = 0;
};
PieceSpan splitPieceSpan(int64_t piece, int splitSeconds);

// The leading decimal number of a "start" parameter (0 when it has none), as players write seconds.
int64_t splitStartSeconds(const std::string& start);

// Where a start time falls when pieces are made on demand: piece n = s / S + 1 (a start at or past the
// end gives a piece after the last one, which is asked for like any other), the piece's own start, and
// how far into the piece the start lies.
struct SplitStart {
    int64_t piece = 0;
    int64_t pieceStartMs = 0;
    int64_t offsetMs = 0;
};
// False for a negative start, one beyond 2^31 - 1 seconds, or a split length that is not positive.
[[nodiscard]] bool locateSplitStart(int64_t startSeconds, int splitSeconds, SplitStart& out);

// One entry of the "keyframes" object of an onMetaData: a byte position and a time in whole seconds.
struct AnnouncedKeyFrame {
    uint64_t position = 0;
    int32_t seconds = 0;
    bool operator==(const AnnouncedKeyFrame& other) const {
        return position == other.position && seconds == other.seconds;
    }
};
// While pieces are still being made their key frames are unknown: one made-up entry per whole second
// of D, at position i × 100 and time i (enough for players to offer seeking by time).
std::vector<AnnouncedKeyFrame> placeholderKeyFrames(int64_t durationMs);
// A finished folder's real key frames: each piece's positions moved by the bytes of the pieces before
// it, and its times by their duration, in whole seconds (truncated).
std::vector<AnnouncedKeyFrame> indexKeyFrames(const SplitFileMeta& index);

// The index entry that holds a start time (ms, on the whole file's timeline): the first entry whose
// start is at or before it while the next one's start lies after it; otherwise (a start at or past the
// last entry's start, a negative start, a single entry) the last entry. False for an empty index.
struct IndexStart {
    size_t entry = 0;    // into index.pieces
    int64_t baseMs = 0;  // that entry's start
};
[[nodiscard]] bool selectIndexStart(const SplitFileMeta& index, int64_t startMs, IndexStart& out);

// A [Files] value that names a file in the split folder itself: not empty, no '/' or '\', not "." or
// "..", no control character.
bool isSplitPieceFileName(const std::string& value);

// The pieces listed in [Files] of N.ini, numbered from 1 up to the first number without an entry; an
// entry whose value names anything but a file in the folder is skipped (it is not a piece).
struct ListedPiece {
    uint32_t number = 0;
    std::string fileName;
};
std::vector<ListedPiece> listedSplitPieces(const IniFile& ini);

// The address from which a cluster node's piece is downloaded: "http://" + ip + ":" + port, then the
// request path + ".vsplit/" (+ channel + "/") + the piece's name, percent-encoded except for the
// characters a path may carry as they are (letters, digits, "-._~!$&'()*+,;=:@/").
std::string clusterPieceUrl(const std::string& ip, int httpPort, const std::string& urlPath, const std::string& channel,
                            int64_t piece);
