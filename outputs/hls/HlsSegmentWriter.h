#pragma once

#include "common/DiskWriterPool.h"
#include "outputs/hls/HlsPlaylist.h"
#include "outputs/hls/HlsSettings.h"
#include "outputs/ts/ITsSegmentSink.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// The HLS output of one stream path "application/name": segment files out-N.ts and the playlist
// stream.m3u8 in <data root>/<application>/<name>/, and the same files in the HLS file cache. A
// segment starts with a chunk that starts one (PAT, PMT, key frame) and is written whole when the next
// one starts; the playlist is then replaced by a rename, so a reader never sees half of it. Segment
// numbers go on from the last one an earlier writer of the folder handed out in this process, or from
// the highest one the folder's playlist lists, so MEDIA-SEQUENCE keeps rising across engine restarts
// (a publisher that reconnects) and server starts. The segment files of the window and the nine before
// it stay on disk: when a writer starts and whenever its window moves, every other "out-<n>.ts" directly
// in the folder is removed, on the disk writers, also those of earlier numberings (an earlier run's
// files beside a lost or older playlist); the playlist, sub-folders and other files stay.
//
// Players read the playlist and the segments from the cache, which is filled at once (segments beyond
// its memory bounds are served from their files); the files are written by the shared disk writers
// (DiskWriterPool), in order, so that a slow disk never holds up the engine. While the disk does not
// keep up, segment files past kMaxQueuedFileBytes are not written (the playlist file still lists them;
// players, served from the cache, see no gap) until one fits again; a segment larger than the bound
// is written when nothing else waits. The destructor does not wait for the files queued: they are
// written after it, and a later writer of the same folder writes its own only after them, going on
// with the numbers where this one stopped, so the two never write side by side.
//
// Not synchronised: the engine's segment step uses it.
class HlsSegmentWriter : public ITsSegmentSink {
public:
    // Segment files kept on disk before the window, for players whose playlist is a little old.
    static constexpr uint32_t kKeptBeforeWindow = 9;
    static constexpr const char* kPlaylistName = "stream.m3u8";
    // A few segments of a high-rate stream.
    static constexpr int64_t kMaxQueuedFileBytes = 16 << 20;
    // Out of descriptors, every segment of every channel fails alike: one line in this time says so.
    static constexpr int64_t kFailureLogPeriodMs = 10000;

    // The writer, with its folder made; null (logged) when the path leaves the data root or the folder
    // cannot be made.
    static std::unique_ptr<HlsSegmentWriter> open(const std::string& dataRoot, const std::string& streamPath,
                                                  const HlsSettings& settings);
    ~HlsSegmentWriter() override;

    void take(const TsChunk& chunk) override;

private:
    HlsSegmentWriter(std::string folder, std::string streamPath, const HlsSettings& settings, uint32_t lastSequence);
    void finishSegment(int64_t durationMs);
    // The first segment number kept on disk for a window that starts at `first`.
    static uint32_t keptFrom(uint32_t first);
    std::string filePath(const std::string& name) const { return m_folder + "/" + name; }

    const std::string m_folder;
    const std::string m_urlPrefix;  // "/hls/<application>/<name>/"
    const HlsSettings m_settings;
    uint32_t m_nextSequence;
    std::vector<HlsSegmentEntry> m_window;
    std::deque<uint32_t> m_cached;  // segment numbers in the file cache, oldest first
    bool m_inSegment = false;
    std::vector<TsChunk> m_segment;
    int m_segmentBytes = 0;
    DiskWriterPool::Writer m_files;
};

// <root folder>/data, the folder under which every stream path has its HLS files.
std::string hlsDataRoot();

// The maker the TS engines use: writers under hlsDataRoot() with the settings.
TsSegmentSinkMaker hlsSegmentWriters(const HlsSettings& settings);
