#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The key-frame index of one FLV file: where its key frames start and when. The FLV writer keeps it
// while recording, the reader builds it by scanning, and both cache it beside the FLV file as the side
// file named after the file with "c.meta" appended (a.flv has a.flvc.meta).
//
// A plain value: one thread uses an index at a time.
class KeyFrameMeta {
public:
    // The first-position fields hold this when the file has no tag of that kind.
    static constexpr uint32_t kUnknownPosition = 0xFFFFFFFF;

    std::unique_ptr<KeyFrameMeta> clone() const { return std::make_unique<KeyFrameMeta>(*this); }
    // What the index holds in memory.
    size_t memoryBytes() const {
        return sizeof(*this) + positions.capacity() * sizeof(uint64_t) + times.capacity() * sizeof(uint32_t);
    }

    uint32_t duration = 0;  // milliseconds
    // 1 when the file has no video tag: every audio tag is then listed as a key frame.
    uint8_t audioOnly = 0;
    // Offsets of the 4-byte previous-tag-size fields before the first audio and the first video tag.
    uint32_t firstAudioPos = kUnknownPosition;
    uint32_t firstVideoPos = kUnknownPosition;
    std::vector<uint64_t> positions;  // offsets of the key frames' tag headers, in file order
    std::vector<uint32_t> times;      // their timestamps in milliseconds, parallel to `positions`
};

// The side-file name of an FLV file's index.
std::string keyFrameMetaPath(const std::string& flvPath);

// The index saved beside the FLV file, or null when there is none, it is damaged (cut short, counts
// that the file cannot hold, position and time counts that differ) or it is older than the FLV file
// (the FLV file was rewritten since). Failures other than a missing file are logged.
std::unique_ptr<KeyFrameMeta> LoadKeyFrameMeta(const std::string& flvPath);

// Publishes the index beside the FLV file in one step (temporary file and rename), so that readers
// saving the same index at once, or a failed save, never leave half a file. False, logged, on failure.
bool SaveKeyFrameMeta(const std::string& flvPath, const KeyFrameMeta& index);
