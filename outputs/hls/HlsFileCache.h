#pragma once

#include "netlib/SharedBytes.h"

#include <map>
#include <mutex>
#include <string>

// The HLS files of the running outputs, by path, as the segment writers made them: the /hls/ handler
// serves every request from this one copy instead of reading the file again.
//
// Threads: every call is safe from any thread.
class HlsFileCache {
public:
    static HlsFileCache& getInstance();

    void put(const std::string& path, SharedBytesRef bytes);
    void remove(const std::string& path);
    // The file's bytes, null when the cache does not hold it.
    SharedBytesRef find(const std::string& path) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, SharedBytesRef> m_files;  // m_mutex
};
