#include "outputs/hls/HlsFileCache.h"

#include "netlib/OpenedFile.h"
#include "platform/TestPeriods.h"

HlsFileCache& HlsFileCache::getInstance() {
    // Lives to process exit; writers may outlive main.
    static HlsFileCache* cache = new HlsFileCache(platform::boundBytes("ZELK_TEST_HLS_MEMORY_BYTES", kMaxSegmentBytes));
    return *cache;
}

void HlsFileCache::put(const std::string& path, SharedBytesRef bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& entry = m_files[path];
    entry.size = bytes->size();
    entry.bytes = std::move(bytes);
}

void HlsFileCache::putSegment(const std::string& path, std::shared_ptr<OpenedFile> inMemory, int64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& entry = m_files[path];
    uncountLocked(entry);
    entry.segment = true;
    entry.age = m_nextAge++;
    entry.size = size;
    entry.inMemory = std::move(inMemory);
    if (entry.inMemory) {
        m_segmentBytes += entry.size;
        m_inMemory.emplace(entry.age, path);
    }
    keepBoundLocked();
}

void HlsFileCache::uncountLocked(const Entry& entry) {
    if (!entry.segment || !entry.inMemory) return;
    m_inMemory.erase(entry.age);
    m_segmentBytes -= entry.size;
}

void HlsFileCache::keepBoundLocked() {
    while (m_segmentBytes > m_maxSegmentBytes && !m_inMemory.empty()) {
        Entry& oldest = m_files[m_inMemory.begin()->second];
        m_segmentBytes -= oldest.size;
        oldest.inMemory.reset();
        m_inMemory.erase(m_inMemory.begin());
    }
}

void HlsFileCache::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_files.find(path);
    if (found == m_files.end()) return;
    uncountLocked(found->second);
    m_files.erase(found);
}

HlsFileCache::Found HlsFileCache::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Found result;
    auto found = m_files.find(path);
    if (found == m_files.end()) return result;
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
