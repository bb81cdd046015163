#include "outputs/hls/HlsSegmentWriter.h"

#include "common/AtomicFileWrite.h"
#include "common/Log.h"
#include "common/OpenForWriting.h"
#include "common/RateLimitedLog.h"
#include "common/PathJoin.h"
#include "common/WriteParts.h"
#include "netlib/OpenedFile.h"
#include "outputs/hls/HlsFileCache.h"
#include "server/core/RootFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

// The last segment number handed out in each folder since the process started. A writer that follows
// another one of the same folder (a publisher that reconnects) goes on from it instead of reading the
// playlist, which the earlier writer's files may not have reached yet on a slow disk (files past the
// queue's bound are not written at all). One entry per HLS folder ever used.
class LastSequences {
public:
    static LastSequences& instance() {
        static LastSequences* sequences = new LastSequences();  // writers may outlive main
        return *sequences;
    }
    std::optional<uint32_t> find(const std::string& folder) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_last.find(folder);
        return found == m_last.end() ? std::nullopt : std::optional<uint32_t>(found->second);
    }
    void note(const std::string& folder, uint32_t sequence) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_last[folder] = sequence;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, uint32_t> m_last;  // m_mutex
};


std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bytes of a segment's chunks, in order, for one gathering write.
std::vector<iovec> partsOf(const std::vector<TsChunk>& chunks) {
    std::vector<iovec> parts;
    parts.reserve(chunks.size());
    for (const TsChunk& chunk : chunks) {
        if (chunk.size > 0) parts.push_back({chunk.bytes->data(), static_cast<size_t>(chunk.size)});
    }
    return parts;
}

void writeSegmentFile(const std::string& path, const std::vector<TsChunk>& chunks) {
    const int file = openRegularFileForWriting(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (file < 0) {
        if (file != kNotRegularFile) logError("HLS segment %s cannot be opened: %s", path.c_str(), std::strerror(errno));
        return;
    }
    const bool whole = writeParts(file, partsOf(chunks));
    if (::close(file) != 0 || !whole) logError("HLS segment %s could not be written whole", path.c_str());
}

SharedBytesRef sharedCopy(const std::string& text) {
    SharedBytesRef bytes = SharedBytesRef::adopt(SharedBytes::allocate(static_cast<int>(text.size())));
    std::memcpy(bytes->data(), text.data(), text.size());
    return bytes;
}

// The chunks' bytes, one after the other, in one block.
SharedBytesRef sharedCopy(const std::vector<TsChunk>& chunks, int size) {
    SharedBytesRef bytes = SharedBytesRef::adopt(SharedBytes::allocate(size));
    int at = 0;
    for (const TsChunk& chunk : chunks) {
        if (chunk.size <= 0) continue;
        std::memcpy(bytes->data() + at, chunk.bytes->data(), static_cast<size_t>(chunk.size));
        at += chunk.size;
    }
    return bytes;
}

// Removes every segment file "out-<n>.ts" directly in `folder` whose n is outside [first, last]: those
// of a window gone by and those of earlier numberings (an earlier run's, a lost playlist's), which
// nothing else would ever remove. The playlist, the sub-folders (transcoded renditions have their own)
// and any other file stay.
void removeSegmentsOutside(const std::string& folder, uint32_t first, uint32_t last) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        const uint32_t sequence = hlsSegmentSequence(name);
        if (sequence == 0 || hlsSegmentName(sequence) != name || (sequence >= first && sequence <= last)) continue;
        std::error_code removal;
        if (!entry->is_directory(removal)) std::filesystem::remove(entry->path(), removal);
    }
}

}  // namespace

// What the first job answers: kWriting with the last segment number handed out in the folder, kRefused,
// or kNoRoom with the error (errno) of a folder the disk has no room for. The number and the error are
// set before the state, which publishes them. The writer takes a kNoRoom as kWaitsForRoom, and sets
// kPending again when it queues the job anew: each side moves the state only from states the other
// leaves alone.
struct HlsSegmentWriter::Start {
    enum State { kPending, kWriting, kRefused, kNoRoom, kWaitsForRoom };
    std::atomic<int> state{kPending};
    uint32_t lastSequence = 0;
    int error = 0;
};

std::unique_ptr<HlsSegmentWriter> HlsSegmentWriter::open(const std::string& dataRoot, const std::string& streamPath,
                                                         const HlsSettings& settings) {
    std::optional<std::string> folder = joinNameUnresolved(dataRoot, streamPath);
    if (!folder) {
        logError("HLS output %s refused: the name leaves the data folder", streamPath.c_str());
        return nullptr;
    }
    return std::unique_ptr<HlsSegmentWriter>(new HlsSegmentWriter(dataRoot, std::move(*folder), streamPath, settings));
}

HlsSegmentWriter::HlsSegmentWriter(const std::string& dataRoot, std::string folder, const std::string& streamPath,
                                   const HlsSettings& settings)
    : m_dataRoot(dataRoot),
      m_streamPath(streamPath),
      m_folder(std::move(folder)),
      m_urlPrefix("/hls/" + streamPath + "/"),
      m_settings(settings),
      m_start(std::make_shared<Start>()),
      m_files(DiskWriterPool::shared(), DiskWriterPool::Files::kHlsSegments, m_folder, kMaxQueuedFileBytes) {
    // Made on the disk writers, also when an earlier writer made it: the folder may have gone since.
    queueFolderPreparing();
}

void HlsSegmentWriter::queueFolderPreparing() {
    const bool queued = m_files.submit([dataRoot = m_dataRoot, streamPath = m_streamPath, folder = m_folder,
                                        start = m_start] { prepareFolder(dataRoot, streamPath, folder, *start); });
    if (!queued) {
        logError("HLS output %s: no disk writer takes its folder %s", m_streamPath.c_str(), m_folder.c_str());
        m_start->state.store(Start::kRefused, std::memory_order_release);
    }
}

void HlsSegmentWriter::prepareFolder(const std::string& dataRoot, const std::string& streamPath,
                                     const std::string& folder, Start& start) {
    // A folder the disk has no room for is tried again (see Start).
    auto noRoom = [&start](const std::error_code& error) {
        if (!RoomWait::forWantOfRoom(error.value())) return false;
        start.error = error.value();
        start.state.store(Start::kNoRoom, std::memory_order_release);
        return true;
    };
    std::error_code error;
    // The root exists before the name is checked against it: a missing root is no root to stay inside.
    std::filesystem::create_directories(dataRoot, error);
    if (noRoom(error)) return;
    if (!joinOutsideName(dataRoot, streamPath)) {
        logError("HLS output %s refused: the name leaves the data folder", streamPath.c_str());
        start.state.store(Start::kRefused, std::memory_order_release);
        return;
    }
    std::filesystem::create_directories(folder, error);
    if (noRoom(error)) return;
    if (error) {
        logError("HLS output %s: cannot make %s: %s", streamPath.c_str(), folder.c_str(), error.message().c_str());
        start.state.store(Start::kRefused, std::memory_order_release);
        return;
    }
    std::optional<uint32_t> last = LastSequences::instance().find(folder);
    if (!last) {
        // The first writer of the folder since the start: its playlist on disk has the last number.
        last = hlsLastSequence(readText(folder + "/" + kPlaylistName));
        LastSequences::instance().note(folder, *last);
    }
    // What the folder holds of other numberings goes: the first window will be the next segment alone.
    removeSegmentsOutside(folder, keptFrom(*last + 1), *last + 1);
    start.lastSequence = *last;
    start.state.store(Start::kWriting, std::memory_order_release);
}

uint32_t HlsSegmentWriter::keptFrom(uint32_t first) {
    return first > kKeptBeforeWindow ? first - kKeptBeforeWindow : 0;
}

HlsSegmentWriter::~HlsSegmentWriter() {
    HlsFileCache& cache = HlsFileCache::getInstance();
    cache.remove(filePath(kPlaylistName));
    for (uint32_t sequence : m_cached) cache.remove(filePath(hlsSegmentName(sequence)));
}

bool HlsSegmentWriter::started() {
    if (m_started) return true;
    const int state = m_start->state.load(std::memory_order_acquire);
    if (state == Start::kNoRoom) {
        noteNoRoom();
        return false;
    }
    if (state == Start::kWaitsForRoom && m_roomWait.due()) {
        m_start->state.store(Start::kPending, std::memory_order_release);
        queueFolderPreparing();
        return false;
    }
    if (state != Start::kWriting) return false;
    m_nextSequence = m_start->lastSequence + 1;
    m_started = true;
    if (m_roomWait.begun()) {
        logInfo("HLS output %s: %s is made now that its disk has room: its segments are written from the next one on",
                m_streamPath.c_str(), m_folder.c_str());
    }
    return true;
}

void HlsSegmentWriter::noteNoRoom() {
    const int error = m_start->error;
    m_start->state.store(Start::kWaitsForRoom, std::memory_order_release);
    if (m_roomWait.refused(error) == RoomWait::Refusal::kWaitBegins) {
        logError("HLS output %s: cannot make %s: %s: its segments are written once its disk has room, which is "
                 "looked at again at most once a second",
                 m_streamPath.c_str(), m_folder.c_str(), std::strerror(error));
    }
}

bool HlsSegmentWriter::takesNoMore() const {
    return m_start->state.load(std::memory_order_acquire) == Start::kRefused;
}

void HlsSegmentWriter::take(const TsChunk& chunk) {
    if (!started()) return;  // no folder yet: the first segment starts at a segment start after it
    if (chunk.startsSegment) {
        if (m_inSegment) finishSegment(chunk.previousSegmentMs);
        m_inSegment = true;
        m_segment.clear();
        m_segmentBytes = 0;
    }
    if (!m_inSegment) return;  // a writer added mid-segment starts with the next one
    m_segment.push_back(chunk);
    m_segmentBytes += chunk.size;
}

void HlsSegmentWriter::finishSegment(int64_t durationMs) {
    const uint32_t sequence = m_nextSequence++;
    LastSequences::instance().note(m_folder, sequence);
    const std::string path = filePath(hlsSegmentName(sequence));
    std::shared_ptr<OpenedFile> inMemory = OpenedFile::sealedInMemory(path, partsOf(m_segment));
    SharedBytesRef bytes;
    if (!inMemory) {
        // Out of descriptors, its file may not be written either: players get the segment from these.
        static RateLimitedLog failures(kFailureLogPeriodMs);
        if (std::optional<uint64_t> heldBack = failures.due()) {
            logWarn("HLS segment %s has no file of memory (%s): its bytes are held in memory instead (%llu more "
                    "since the last such line)",
                    path.c_str(), std::strerror(errno), static_cast<unsigned long long>(*heldBack));
        }
        bytes = sharedCopy(m_segment, m_segmentBytes);
    }
    // Every segment starts with a key frame: after a gap on disk the files go on from any of them.
    (void)m_files.submit([path, chunks = std::move(m_segment)] { writeSegmentFile(path, chunks); }, m_segmentBytes,
                         DiskWriterPool::Writer::Item::kKeyFrame);
    m_segment.clear();
    HlsFileCache& cache = HlsFileCache::getInstance();
    cache.putSegment(path, std::move(inMemory), std::move(bytes), m_segmentBytes);
    m_cached.push_back(sequence);
    // A segment that left the playlist stays for its own duration and the playlist's (HLS asks this of a
    // server, for players whose playlist is a little old): sliceNum + 1 segments beyond the window.
    while (m_cached.size() > 2 * static_cast<size_t>(m_settings.sliceNum) + 1) {
        cache.remove(filePath(hlsSegmentName(m_cached.front())));
        m_cached.pop_front();
    }

    m_window.push_back({sequence, durationMs});
    const bool moved = m_window.size() > static_cast<size_t>(m_settings.sliceNum);
    if (moved) m_window.erase(m_window.begin());
    const std::string playlist = hlsPlaylistText(m_window, m_settings.durationSeconds, m_urlPrefix);
    (void)m_files.submit([path = filePath(kPlaylistName), playlist] {
        if (!writeFileAtomically(path, playlist, 0644)) logDebug("Could not write to m3u8 index file %s", path.c_str());
    });
    cache.put(filePath(kPlaylistName), sharedCopy(playlist));
    if (moved) {
        (void)m_files.submit([folder = m_folder, first = keptFrom(m_window.front().sequence), last = sequence] {
            removeSegmentsOutside(folder, first, last);
        });
    }
}

std::string hlsDataRoot() { return joinPath(rootFolder(), "data"); }

TsSegmentSinkMaker hlsSegmentWriters(const HlsSettings& settings) {
    return [settings](const std::string& streamPath) -> std::unique_ptr<ITsSegmentSink> {
        return HlsSegmentWriter::open(hlsDataRoot(), streamPath, settings);
    };
}
