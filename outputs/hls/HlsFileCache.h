#pragma once

#include "netlib/SharedBytes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class OpenedFile;

// The HLS files of the running outputs, by path, as the segment writers made them: the /hls/ handler
// serves every request from this one copy instead of reading the file again. A playlist is held as
// shared bytes; a segment as a sealed file of memory (OpenedFile::sealedInMemory), which players get by
// sendfile without a copy of its bytes into each socket. A segment that leaves the cache stays whole
// for the replies still sending it: each holds the file.
//
// The segments in memory are bounded across all streams, in bytes and in files of memory (each holds a
// descriptor, and the process's descriptors are bounded too: at most a quarter of them, by the limit
// of the moment, go to segments). Once either bound is passed, the oldest segments (of whichever
// stream) leave memory and are served from their files until their writer removes them (a segment
// whose file is not whole on disk is then found nowhere); so a machine with many high-rate channels
// keeps the newest segments in memory and reads the older ones that players still ask for. A segment
// whose file of memory could not be made (no descriptor left) is held as plain bytes instead, counted
// against the byte bound only, so that a segment the playlist lists is never in neither place.
// Playlists always stay in memory.
//
// Threads: every call is safe from any thread.
class HlsFileCache {
public:
    // The windows of a dozen channels at a few megabits a second.
    static constexpr int64_t kMaxSegmentBytes = int64_t{256} << 20;

    struct Found {
        enum class Where { kNowhere, kMemory, kFile };
        Where where = Where::kNowhere;
        SharedBytesRef bytes;                   // kMemory, a playlist or a segment held as bytes: its bytes
        std::shared_ptr<OpenedFile> inMemory;  // kMemory, a segment: its sealed file of memory
        // The file's size: one of another size on disk is not the segment (yet: it is being written, or
        // its write failed), and is not served.
        int64_t size = 0;
    };

    // The process's cache, bounded by kMaxSegmentBytes (or by ZELK_TEST_HLS_MEMORY_BYTES, which the
    // end-to-end tests set) and by a quarter of the descriptor limit (RLIMIT_NOFILE's soft limit, read
    // whenever a segment comes).
    static HlsFileCache& getInstance();

    // `maxSegmentFiles` gives the bound of files of memory when a segment comes.
    HlsFileCache(int64_t maxSegmentBytes, std::function<int64_t()> maxSegmentFiles)
        : m_maxSegmentBytes(maxSegmentBytes), m_maxSegmentFiles(std::move(maxSegmentFiles)) {}

    // A playlist.
    void put(const std::string& path, SharedBytesRef bytes);
    // A segment of `size` bytes in its sealed file of memory or, when none could be made, as `bytes`,
    // counted against the bounds; with neither the segment is served from its file.
    void putSegment(const std::string& path, std::shared_ptr<OpenedFile> inMemory, SharedBytesRef bytes, int64_t size);
    void remove(const std::string& path);
    Found find(const std::string& path) const;
    // The bytes of the segments in memory, and how many of them are in files of memory.
    int64_t segmentBytes() const;
    int64_t segmentFiles() const;

private:
    struct Entry {
        SharedBytesRef bytes;                   // a playlist, or a segment without a file of memory
        std::shared_ptr<OpenedFile> inMemory;  // a segment; null once it has left memory
        int64_t size = 0;
        bool segment = false;
        uint64_t age = 0;      // segments: the order they came in
    };
    // Under m_mutex: a segment entry leaves the memory count (its file is then dropped or replaced).
    void uncountLocked(const Entry& entry);
    // Under m_mutex: moves the oldest segments out of memory until the rest fit the bounds.
    void keepBoundsLocked(int64_t maxFiles);

    const int64_t m_maxSegmentBytes;
    const std::function<int64_t()> m_maxSegmentFiles;
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_files;        // m_mutex
    std::map<uint64_t, std::string> m_inMemory;  // m_mutex: the segments in memory, oldest first
    uint64_t m_nextAge = 0;                      // m_mutex
    int64_t m_segmentBytes = 0;                  // m_mutex
    int64_t m_segmentFiles = 0;                  // m_mutex: segments in files of memory
};
