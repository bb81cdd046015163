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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

// The last segment number handed out in each folder since the process started. A writer that follows
// another one of the same folder (a publisher that reconnects) goes on from it instead of reading the
// playlist, which the earlier writer's files may not have reached yet on a slow disk, and which would
// be read on the thread that starts the output (a network loop). One entry per HLS folder ever used.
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

std::unique_ptr<HlsSegmentWriter> HlsSegmentWriter::open(const std::string& dataRoot, const std::string& streamPath,
                                                         const HlsSettings& settings) {
    std::error_code error;
    const std::optional<std::string> named = joinNameUnresolved(dataRoot, streamPath);
    std::optional<uint32_t> last = named ? LastSequences::instance().find(*named) : std::nullopt;
    // The root exists before the name is checked against it: a missing root is no root to stay inside.
    if (!last) std::filesystem::create_directories(dataRoot, error);
    std::optional<std::string> folder = joinOutsideName(dataRoot, streamPath);
    if (!folder) {
        logError("HLS output %s refused: the name leaves the data folder", streamPath.c_str());
        return nullptr;
    }
    if (!last) {
        // The first writer of the folder since the start: its playlist on disk has the last number.
        std::filesystem::create_directories(*folder, error);
        if (error) {
            logError("HLS output %s: cannot make %s: %s", streamPath.c_str(), folder->c_str(), error.message().c_str());
            return nullptr;
        }
        last = hlsLastSequence(readText(*folder + "/" + kPlaylistName));
        LastSequences::instance().note(*folder, *last);
    }
    return std::unique_ptr<HlsSegmentWriter>(new HlsSegmentWriter(*folder, streamPath, settings, *last));
}

HlsSegmentWriter::HlsSegmentWriter(std::string folder, std::string streamPath, const HlsSettings& settings,
                                   uint32_t lastSequence)
    : m_folder(std::move(folder)),
      m_urlPrefix("/hls/" + streamPath + "/"),
      m_settings(settings),
      m_nextSequence(lastSequence + 1),
      m_files(DiskWriterPool::shared(), DiskWriterPool::Files::kHlsSegments, m_folder, kMaxQueuedFileBytes) {
    // Made again on the disk writers: the folder may have gone since an earlier writer made it. What
    // the folder holds of other numberings goes: the first window will be the next segment alone.
    (void)m_files.submit([folder = m_folder, next = m_nextSequence] {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        removeSegmentsOutside(folder, keptFrom(next), next);
    });
}

uint32_t HlsSegmentWriter::keptFrom(uint32_t first) {
    return first > kKeptBeforeWindow ? first - kKeptBeforeWindow : 0;
}

HlsSegmentWriter::~HlsSegmentWriter() {
    HlsFileCache& cache = HlsFileCache::getInstance();
    cache.remove(filePath(kPlaylistName));
    for (uint32_t sequence : m_cached) cache.remove(filePath(hlsSegmentName(sequence)));
}

void HlsSegmentWriter::take(const TsChunk& chunk) {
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
