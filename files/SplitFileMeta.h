#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KeyFrameMeta;

// One piece of a split VOD file: where it starts in the concatenation of the pieces and on their common
// timeline, and its own key frames (offsets inside the piece, times relative to the piece).
struct SplitPieceMeta {
    uint32_t number = 0;      // counting from 1
    uint64_t byteOffset = 0;  // the sizes of the earlier pieces
    uint32_t startTime = 0;   // milliseconds: the durations of the earlier pieces
    std::vector<uint64_t> positions;
    std::vector<uint32_t> times;
};

// The index of a folder of numbered FLV pieces that is served as one file with seeking, kept as a side
// file whose name ends in ".vsplit.meta" (integers little-endian, no signature). A plain value: one
// thread uses it at a time.
class SplitFileMeta {
public:
    // What the index is built from, per piece: its number, its key-frame index (null when it could not
    // be obtained: the piece keeps empty lists and adds neither time nor bytes) and its file size.
    struct PieceSource {
        uint32_t number = 0;
        const KeyFrameMeta* index = nullptr;
        uint64_t fileSize = 0;
    };

    // Pieces in order; the first piece's index gives the two header positions.
    static SplitFileMeta build(const std::vector<PieceSource>& pieces);

    // Publishes the side file in one step (temporary file and rename), so that two requests building
    // the same index at once, or a failed save, never leave half a file. False when it was not written.
    bool save(const std::string& path) const;
    // Replaces this record with the side file's content. False, the record unchanged, when the file
    // cannot be read, is cut short, announces counts that the file cannot hold, or has a piece whose
    // position and time counts differ.
    [[nodiscard]] bool load(const std::string& path);

    uint32_t totalDuration = 0;  // milliseconds
    uint32_t firstVideoPos = 0;
    uint32_t firstAudioPos = 0;
    std::vector<SplitPieceMeta> pieces;
};
