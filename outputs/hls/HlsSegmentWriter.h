#pragma once

#include "common/DiskWriterPool.h"
#include "common/RoomWait.h"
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
// HLS starts when its folder exists: the writer is made at once, its folder path built from the names
// alone, and its first job on its disk writer makes the data root and the folder, checks that no
// symbolic link on the way leads out of the root, finds the last segment number (reading the playlist
// only when no earlier writer of the folder handed one out in this process) and removes the segments of
// other numberings. Until that job has answered the writer cuts no segment (the chunks it is given are
// dropped, and its first segment starts at the next segment start after the answer), so a disk that
// does not answer holds up none of the threads that start outputs or feed them. A folder the job
// refuses (logged once) leaves the writer taking nothing for good, but for one the disk has no room for
// (ENOSPC, EDQUOT): then the writer waits for room (RoomWait), said once, and queues the job again as
// chunks come, at most once a second, until the folder is made; its segments start at the next segment
// start after that, and a line says so.
//
// Players read the playlist and the segments from the cache, which is filled at once (segments beyond
// its memory bounds are served from their files); the files are written by the shared disk writers
// (DiskWriterPool), in order, so that a slow disk never holds up the engine. While the disk does not
// keep up, segment files past kMaxQueuedFileBytes are not written (the playlist file still lists them;
// players, served from the cache, see no gap) until one fits again; a segment larger than the bound
// is written when nothing else waits. The destructor does not wait for the files queued: they are
// written after it, and a later writer of the same folder starts (its first job included) only after
// them, going on with the numbers where this one stopped, so the two never write side by side.
//
// Not synchronised: the engine's mux step uses it. The first job shares with the writer only what
// it answers (Start), so that it may run after the writer has gone.
class HlsSegmentWriter : public ITsSegmentSink {
public:
    // Segment files kept on disk before the window, for players whose playlist is a little old.
    static constexpr uint32_t kKeptBeforeWindow = 9;
    static constexpr const char* kPlaylistName = "stream.m3u8";
    // A few segments of a high-rate stream.
    static constexpr int64_t kMaxQueuedFileBytes = 16 << 20;
    // Out of descriptors, every segment of every channel fails alike: one line in this time says so.
    static constexpr int64_t kFailureLogPeriodMs = 10000;

    // The writer, at once and without looking at the disk; null (logged) when the name alone leaves the
    // data root (see joinNameUnresolved).
    static std::unique_ptr<HlsSegmentWriter> open(const std::string& dataRoot, const std::string& streamPath,
                                                  const HlsSettings& settings);
    ~HlsSegmentWriter() override;

    void take(const TsChunk& chunk) override;
    // The first job refused the folder (a symbolic link leads out of the data root, or it cannot be made).
    bool takesNoMore() const override;

private:
    struct Start;
    HlsSegmentWriter(const std::string& dataRoot, std::string folder, const std::string& streamPath,
                     const HlsSettings& settings);
    // The first job, on the disk writers: the root and the folder made and checked, the last number
    // found, the segments of other numberings removed; its answer goes into `start`.
    static void prepareFolder(const std::string& dataRoot, const std::string& streamPath, const std::string& folder,
                              Start& start);
    // Queues the first job (again, after an answer that the disk has no room).
    void queueFolderPreparing();
    // Whether the first job has answered that the folder is there, taking its last segment number then;
    // while the disk has no room for it, queues it again when due.
    bool started();
    // The first job has answered that the disk has no room for the folder.
    void noteNoRoom();
    void finishSegment(int64_t durationMs);
    // The first segment number kept on disk for a window that starts at `first`.
    static uint32_t keptFrom(uint32_t first);
    std::string filePath(const std::string& name) const { return m_folder + "/" + name; }

    const std::string m_dataRoot;
    const std::string m_streamPath;
    const std::string m_folder;
    const std::string m_urlPrefix;  // "/hls/<application>/<name>/"
    const HlsSettings m_settings;
    const std::shared_ptr<Start> m_start;  // shared with the first job
    bool m_started = false;
    RoomWait m_roomWait;  // the folder waits for room on the disk
    uint32_t m_nextSequence = 0;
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
