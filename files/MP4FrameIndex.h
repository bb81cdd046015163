#pragma once

#include "files/MP4FrameRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class File64;

// The frame index of one MP4 file: one record per sample of its tracks, in ascending decode time. It is
// kept in the side file named by appending "f.meta" to the media file's path, so that the sample tables
// are walked once per file; a later open reads the 4-byte count and then the records it needs, a block
// of them at a time. Where no side file is written (the check and repair tool, a folder that cannot be
// written) the records stay in memory; the players of one file share one copy of them in memory
// (takeAllInMemory, share), which is kept for later players when the side file could not be written
// (SharedFileIndex::keep).
//
// One thread at a time (the reader's).
class MP4FrameIndex {
public:
    MP4FrameIndex();
    ~MP4FrameIndex();
    MP4FrameIndex(const MP4FrameIndex&) = delete;
    MP4FrameIndex& operator=(const MP4FrameIndex&) = delete;

    // The side file's name for a media file.
    static std::string sidePathOf(const std::string& mediaPath);

    // Uses an existing side file unless it is older than the media file or its size does not fit its
    // count (it is then rebuilt); false when there is none to use.
    bool openSideFile(const std::string& mediaPath);
    // Takes newly built records: with `writeSideFile` they are published as the side file (written to
    // a temporary file and renamed) and read back from it; otherwise, or when that fails, kept here.
    void adopt(std::vector<MP4FrameRecord> records, const std::string& mediaPath, bool writeSideFile);
    // The records adopted were to be written as the side file and could not be: they exist only here.
    bool unsaved() const { return unsaved_; }

    uint32_t count() const { return count_; }
    // Record `index`; false, with an error logged, when it cannot be read.
    bool read(uint32_t index, MP4FrameRecord& record);
    // The last record whose tag time is at or before `ms` (0 when none is); false when a record cannot
    // be read.
    bool findLastAtOrBefore(int ms, uint32_t& index);
    // Every record in memory (read from the side file when it is open, which is then closed), to be
    // shared with other indexes of the same file; null, with the index unchanged, when they cannot all
    // be read.
    std::shared_ptr<const std::vector<MP4FrameRecord>> takeAllInMemory();
    // Reads from these records (another reader's of the same file) from now on.
    void share(std::shared_ptr<const std::vector<MP4FrameRecord>> records);

private:
    static constexpr uint32_t kBlockRecords = 256;

    bool loadBlock(uint32_t first);

    std::unique_ptr<File64> sideFile_;
    std::shared_ptr<const std::vector<MP4FrameRecord>> inMemory_;
    uint32_t count_ = 0;
    std::vector<uint8_t> block_;
    uint32_t blockFirst_ = 0;
    uint32_t blockRecords_ = 0;
    bool unsaved_ = false;
};
