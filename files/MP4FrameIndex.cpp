/*
 * Holds a media file's frame records either in a side file, read 256 records at a time into
 * block_, or in a vector in memory shared between indexes. openSideFile accepts a side file only
 * when it is not older than the media file and its size matches its count. adopt writes new
 * records and reopens them through openSideFile, or falls back to memory through share, which also
 * drops any side file and block. read serves from memory or from the cached block, and
 * findLastAtOrBefore bisects through read.
 */
#include "files/MP4FrameIndex.h"

#include "common/AtomicFileWrite.h"
#include "common/File64.h"
#include "common/Log.h"
#include "files/SideFileBytes.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// Compares modification times by seconds, then nanoseconds. Equal times are not older, so a side
// file written in the same instant as the media file is accepted.
bool olderThan(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

}  // namespace

MP4FrameIndex::MP4FrameIndex() = default;

MP4FrameIndex::~MP4FrameIndex() = default;

// For example, "a.mp4" gives "a.mp4f.meta".
std::string MP4FrameIndex::sidePathOf(const std::string& mediaPath) { return mediaPath + "f.meta"; }

bool MP4FrameIndex::openSideFile(const std::string& mediaPath) {
    std::string sidePath = sidePathOf(mediaPath);
    struct stat side {};
    struct stat media {};
    if (::stat(sidePath.c_str(), &side) != 0 || ::stat(mediaPath.c_str(), &media) != 0) return false;
    if (olderThan(side, media)) return false;
    auto file = std::make_unique<File64>();
    uint8_t countBytes[4];
    if (!file->open(sidePath.c_str(), true, false) || file->read(countBytes, 4) != 4) return false;
    // The count is the file's first 4 bytes, little-endian.
    uint64_t count = littleEndianValue(countBytes, 4);
    // The size must be exactly the 4-byte count plus the records. A 64-bit count keeps the product
    // from wrapping.
    if (static_cast<uint64_t>(side.st_size) != 4 + MP4FrameRecord::kBytes * count) {
        logWarn("mp4 frame index %s does not fit its count of %llu records; it is built again", sidePath.c_str(),
                static_cast<unsigned long long>(count));
        return false;
    }
    sideFile_ = std::move(file);
    count_ = static_cast<uint32_t>(count);
    return true;
}

void MP4FrameIndex::adopt(std::vector<MP4FrameRecord> records, const std::string& mediaPath, bool writeSideFile) {
    if (writeSideFile) {
        LittleEndianWriter content;
        content.putU32(static_cast<uint32_t>(records.size()));
        for (const MP4FrameRecord& record : records) record.encode(content);
        std::string sidePath = sidePathOf(mediaPath);
        // Success means the file was both written and reopened; the records are then read back
        // from it and the vector is dropped.
        if (writeFileAtomically(sidePath, content.bytes(), 0644) && openSideFile(mediaPath)) return;
        logWarn("mp4 frame index %s cannot be written; it is kept in memory", sidePath.c_str());
        unsaved_ = true;
    }
    // Reached when no side file is wanted or writing it failed; the vector moves into shared
    // memory without a copy.
    share(std::make_shared<const std::vector<MP4FrameRecord>>(std::move(records)));
}

std::shared_ptr<const std::vector<MP4FrameRecord>> MP4FrameIndex::takeAllInMemory() {
    // Already in memory: the same shared vector is returned.
    if (!sideFile_) return inMemory_;
    auto records = std::make_shared<std::vector<MP4FrameRecord>>();
    records->reserve(count_);
    MP4FrameRecord record;
    for (uint32_t i = 0; i < count_; ++i) {
        // Returning before share leaves the side file and block as they were.
        if (!read(i, record)) return nullptr;
        records->push_back(record);
    }
    share(std::move(records));
    return inMemory_;
}

void MP4FrameIndex::share(std::shared_ptr<const std::vector<MP4FrameRecord>> records) {
    sideFile_.reset();
    block_.clear();
    block_.shrink_to_fit();
    blockRecords_ = 0;
    // A null pointer becomes an empty vector, so read never dereferences null and count_ becomes
    // 0.
    inMemory_ = records ? std::move(records) : std::make_shared<const std::vector<MP4FrameRecord>>();
    count_ = static_cast<uint32_t>(inMemory_->size());
}

bool MP4FrameIndex::loadBlock(uint32_t first) {
    // Cleared first so that a failed load leaves no block counted as cached.
    blockRecords_ = 0;
    // For example, with count 600 and first 512, the block holds 88 records.
    uint32_t records = std::min(kBlockRecords, count_ - first);
    if (sideFile_->seek(4 + uint64_t(MP4FrameRecord::kBytes) * first) < 0) {
        logError("error in seek mp4 meta file");
        return false;
    }
    int wanted = static_cast<int>(records * MP4FrameRecord::kBytes);
    block_.resize(static_cast<size_t>(wanted));
    int got = 0;
    while (got < wanted) {
        int n = sideFile_->read(block_.data() + got, wanted - got);
        if (n <= 0) {
            logError("error in read mp4 meta file");
            return false;
        }
        got += n;
    }
    blockFirst_ = first;
    blockRecords_ = records;
    return true;
}

bool MP4FrameIndex::read(uint32_t index, MP4FrameRecord& record) {
    if (index >= count_) return false;
    if (!sideFile_) {
        record = (*inMemory_)[index];
        return true;
    }
    // Tested by subtraction so that a block start above the index cannot give a false hit.
    bool cached = index >= blockFirst_ && index - blockFirst_ < blockRecords_;
    // Blocks start at multiples of 256: for example, index 700 loads records 512 to 767.
    if (!cached && !loadBlock(index - index % kBlockRecords)) return false;
    record = MP4FrameRecord::decode(block_.data() + size_t(MP4FrameRecord::kBytes) * (index - blockFirst_));
    return true;
}

bool MP4FrameIndex::findLastAtOrBefore(int ms, uint32_t& index) {
    // The first record after ms, by bisection over the records in ascending time.
    uint32_t low = 0;
    uint32_t high = count_;
    MP4FrameRecord record;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (!read(middle, record)) return false;
        // Finds the first record after `ms`, comparing tag milliseconds rather than raw seconds.
        if (secondsToTagMs(record.time) <= ms) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // For example, with records at 0, 40 and 80 ms and ms = 50, low ends at 2 and the index is 1.
    // A time before the first record, or an empty index, gives 0.
    index = low > 0 ? low - 1 : 0;
    return true;
}
