/*
 * Keeps the HLS playlists and segments by path under one mutex, bounding the segments held in
 * memory by bytes and by files of memory. putSegment counts a segment and gives it the next age,
 * m_inMemory orders those ages, and keepBoundsLocked drops the oldest from memory while a bound is
 * passed. A dropped entry stays in m_files with its size, so find then reports it as on file.
 */
#include "outputs/hls/HlsFileCache.h"

#include "netlib/OpenedFile.h"
#include "platform/TestPeriods.h"

#include <sys/resource.h>

#include <limits>

namespace {

// A quarter of the descriptors the process may have now.
int64_t quarterOfDescriptorLimit() {
    // A limit that cannot be read, is infinite, or does not fit int64_t leaves the file bound in
    // effect unlimited.
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max() / 4;
    }
    // A soft limit of 1024 allows 256 segment files of memory.
    return static_cast<int64_t>(limit.rlim_cur) / 4;
}

}  // namespace

HlsFileCache& HlsFileCache::getInstance() {
    // Lives to process exit; writers may outlive main.
    static HlsFileCache* cache = new HlsFileCache(platform::boundBytes("ZELK_TEST_HLS_MEMORY_BYTES", kMaxSegmentBytes),
                                                  quarterOfDescriptorLimit);
    return *cache;
}

void HlsFileCache::put(const std::string& path, SharedBytesRef bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Playlists are not counted against the bounds and are never moved out of memory.
    Entry& entry = m_files[path];
    entry.size = bytes->size();
    entry.bytes = std::move(bytes);
}

void HlsFileCache::putSegment(const std::string& path, std::shared_ptr<OpenedFile> inMemory, SharedBytesRef bytes,
                              int64_t size) {
    const int64_t maxFiles = m_maxSegmentFiles();  // a system call: before the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& entry = m_files[path];
    // A segment written again at the same path first leaves the counts, so that it is never
    // counted twice.
    uncountLocked(entry);
    entry.segment = true;
    entry.age = m_nextAge++;
    entry.size = size;
    entry.inMemory = std::move(inMemory);
    // When both forms come, the file of memory wins and the bytes are dropped.
    entry.bytes = entry.inMemory ? SharedBytesRef() : std::move(bytes);
    // A segment with neither form is served from its file: it is not counted and never listed in
    // m_inMemory.
    if (entry.inMemory || entry.bytes) {
        m_segmentBytes += entry.size;
        // Bytes-only segments count toward the byte bound but not the file bound.
        if (entry.inMemory) ++m_segmentFiles;
        m_inMemory.emplace(entry.age, path);
    }
    keepBoundsLocked(maxFiles);
}

void HlsFileCache::uncountLocked(const Entry& entry) {
    // Entries that are not segments, or that have already left memory, carry no counts.
    if (!entry.segment || (!entry.inMemory && !entry.bytes)) return;
    m_inMemory.erase(entry.age);
    m_segmentBytes -= entry.size;
    if (entry.inMemory) --m_segmentFiles;
}

void HlsFileCache::keepBoundsLocked(int64_t maxFiles) {
    for (auto oldest = m_inMemory.begin();
         oldest != m_inMemory.end() && (m_segmentBytes > m_maxSegmentBytes || m_segmentFiles > maxFiles);) {
        Entry& entry = m_files[oldest->second];
        // Past the count of files only, a segment held as bytes may stay: it holds no descriptor.
        if (m_segmentBytes <= m_maxSegmentBytes && !entry.inMemory) {
            ++oldest;
            continue;
        }
        // The entry keeps its size, so a later find serves the file only when the file's size on
        // disk matches.
        m_segmentBytes -= entry.size;
        if (entry.inMemory) --m_segmentFiles;
        entry.inMemory.reset();
        entry.bytes = SharedBytesRef();
        // Erase returns the next-oldest entry, so the loop goes on from there.
        oldest = m_inMemory.erase(oldest);
    }
}

void HlsFileCache::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_files.find(path);
    // Removing an unknown path does nothing.
    if (found == m_files.end()) return;
    uncountLocked(found->second);
    m_files.erase(found);
}

HlsFileCache::Found HlsFileCache::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Found result;
    auto found = m_files.find(path);
    if (found == m_files.end()) return result;
    // An entry that has left memory is reported as on file, while an unknown path keeps the
    // default of nowhere.
    result.where = found->second.bytes || found->second.inMemory ? Found::Where::kMemory : Found::Where::kFile;
    result.bytes = found->second.bytes;
    result.inMemory = found->second.inMemory;
    result.size = found->second.size;
    return result;
}

int64_t HlsFileCache::segmentBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_segmentBytes;
}

int64_t HlsFileCache::segmentFiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_segmentFiles;
}
