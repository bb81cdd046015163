/*
 * Loads and saves an FLV file's key-frame index side file in the little-endian layout described
 * below. Loading returns null instead of a partial index when the file is missing, older than its
 * FLV file, or cut short. It also returns null when a list count is larger than the remaining
 * bytes can hold, or when the position and time counts differ. Saving builds the whole file in
 * memory first and hands it to writeFileAtomically in a single call.
 */
#include "files/KeyFrameMeta.h"

#include "common/AtomicFileWrite.h"
#include "common/Log.h"
#include "files/SideFileBytes.h"

#include <sys/stat.h>

#include <cerrno>

// c.meta layout, little-endian: u32 duration, u32 firstAudioPos, u32 firstVideoPos, u8 audioOnly,
// u32 N, N x u64 positions, u32 M, M x u32 times.

namespace {

// Seconds are compared first and nanoseconds only break a tie, so equal times are not older: a
// c.meta written in the same instant as its FLV file counts as current.
bool isOlderThan(const struct stat& a, const struct stat& b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// A c.meta file left from an earlier FLV file of the same name describes other bytes.
bool isStale(const std::string& metaPath, const std::string& flvPath) {
    struct stat meta {}, flv {};
    // When either stat fails, the side file is not called stale. The caller has already found the
    // meta file, so in practice this covers an FLV file that cannot be stat-ed.
    if (stat(metaPath.c_str(), &meta) != 0 || stat(flvPath.c_str(), &flv) != 0) return false;
    return isOlderThan(meta, flv);
}

// The items read, or -1 when the count does not fit into the rest of the file.
int readPositions(LittleEndianFileReader& in, uint32_t count, std::vector<uint64_t>& positions) {
    if (!in.fits(count, 8)) return -1;
    positions.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        // A read that fails partway returns the number of items read so far, and the caller
        // rejects any number other than `count`.
        if (!in.readU64(positions[i])) return static_cast<int>(i);
    }
    return static_cast<int>(count);
}

int readTimes(LittleEndianFileReader& in, uint32_t count, std::vector<uint32_t>& times) {
    // Entries here are 4 bytes each, against 8 for positions. A damaged count of 0xFFFFFFFF would
    // otherwise ask for about 16 GiB of times.
    if (!in.fits(count, 4)) return -1;
    times.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!in.readU32(times[i])) return static_cast<int>(i);
    }
    return static_cast<int>(count);
}

}  // namespace

std::string keyFrameMetaPath(const std::string& flvPath) { return flvPath + "c.meta"; }

std::unique_ptr<KeyFrameMeta> LoadKeyFrameMeta(const std::string& flvPath) {
    const std::string metaPath = keyFrameMetaPath(flvPath);
    struct stat info {};
    // A missing side file is the common case of an FLV file that was never indexed, so it returns
    // null without a log line.
    if (stat(metaPath.c_str(), &info) != 0) return nullptr;
    if (isStale(metaPath, flvPath)) {
        logDebug("ignore %s: older than its FLV file", metaPath.c_str());
        return nullptr;
    }
    LittleEndianFileReader in(metaPath);
    if (!in.isOpen()) {
        logError("open %s error", metaPath.c_str());
        return nullptr;
    }
    auto index = std::make_unique<KeyFrameMeta>();
    uint32_t count = 0;
    // Each field is read only when the one before it was read. n1..n3 show in the log how far
    // reading got; for example, n1=1, n2=0 means the file ended inside firstAudioPos.
    int n1 = in.readU32(index->duration) ? 1 : 0;
    int n2 = n1 == 1 && in.readU32(index->firstAudioPos) ? 1 : 0;
    int n3 = n2 == 1 && in.readU32(index->firstVideoPos) ? 1 : 0;
    if (n3 != 1 || !in.readU8(index->audioOnly) || !in.readU32(count)) {
        logError("exit LoadKeyFrameMeta because of read file error 1, n1=%d, n2=%d, n3=%d", n1, n2, n3);
        return nullptr;
    }
    // Every count is held against the bytes that remain before its list is allocated.
    int read = readPositions(in, count, index->positions);
    if (read < 0 || static_cast<uint32_t>(read) != count) {
        logError("exit LoadKeyFrameMeta because of read file error 2, n1=%d", read);
        return nullptr;
    }
    uint32_t timeCount = 0;
    if (!in.readU32(timeCount)) {
        logError("exit LoadKeyFrameMeta because of read file error 3, n1=%d", 0);
        return nullptr;
    }
    // Differing counts are refused before any time is read, so `times` always stays parallel to
    // `positions`.
    read = timeCount == count ? readTimes(in, timeCount, index->times) : -1;
    if (read < 0 || static_cast<uint32_t>(read) != timeCount) {
        logError("exit LoadKeyFrameMeta because of read file error 4, n1=%d", read);
        return nullptr;
    }
    return index;
}

bool SaveKeyFrameMeta(const std::string& flvPath, const KeyFrameMeta& index) {
    LittleEndianWriter out;
    out.putU32(index.duration);
    out.putU32(index.firstAudioPos);
    out.putU32(index.firstVideoPos);
    out.putU8(index.audioOnly);
    // Both counts are written as u32 because the loader reads them back as u32.
    out.putU32(static_cast<uint32_t>(index.positions.size()));
    for (uint64_t position : index.positions) out.putU64(position);
    out.putU32(static_cast<uint32_t>(index.times.size()));
    for (uint32_t time : index.times) out.putU32(time);
    const std::string metaPath = keyFrameMetaPath(flvPath);
    if (!writeFileAtomically(metaPath, out.bytes(), 0644)) {
        // The logged errno is whatever writeFileAtomically left behind when it failed.
        logError("open for saving %s error %d", metaPath.c_str(), errno);
        return false;
    }
    return true;
}
