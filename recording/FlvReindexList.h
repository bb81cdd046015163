#pragma once

#include <mutex>
#include <string>
#include <vector>

// The recorded FLV files whose rewrite with a key-frame table is pending or running; the administration
// asks it whether a file is still being indexed. One process-wide list, created by start-up. Safe from
// any thread.
class FlvReindexList {
public:
    static FlvReindexList& getInstance();

    // The same path may be listed more than once.
    void add(const std::string& path);
    // Removes the first equal entry.
    void remove(const std::string& path);
    bool contains(const std::string& path);

private:
    std::mutex mutex_;
    std::vector<std::string> paths_;  // mutex_
};
