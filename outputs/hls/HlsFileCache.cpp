#include "outputs/hls/HlsFileCache.h"

HlsFileCache& HlsFileCache::getInstance() {
    static HlsFileCache* cache = new HlsFileCache();  // lives to process exit; writers may outlive main
    return *cache;
}

void HlsFileCache::put(const std::string& path, SharedBytesRef bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[path] = std::move(bytes);
}

void HlsFileCache::remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.erase(path);
}

SharedBytesRef HlsFileCache::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_files.find(path);
    return found == m_files.end() ? SharedBytesRef() : found->second;
}
