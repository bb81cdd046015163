// Feeds arbitrary bytes to the MP4 recorder's segment side. Mode 0 (first byte even): the rest is a list
// of media items, each a kind byte (odd video, even audio), a 16-bit big-endian length and the bytes,
// which the segment writer takes as a publisher's RTMP video bodies and audio frames; the segment it
// writes is then merged. Mode 1 (first byte odd): the rest is a segment's box file and conf file, each
// behind a 32-bit big-endian length, and its data file, as a killed recorder or a damaged disk may leave
// them; the merge reads them. The files live in a folder of this process and are removed after each
// input.
#include "recording/MP4SegmentMerge.h"
#include "recording/MP4SegmentWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Never destroyed, so that the exit handler that removes the folder can still name it.
const std::string& folder() {
    static const std::string* path = [] {
        const char* temp = std::getenv("TMPDIR");
        auto* name = new std::string(std::string(temp != nullptr ? temp : "/tmp") + "/zelk-fuzz-mp4seg-" +
                                     std::to_string(getpid()) + "/");
        ::mkdir(name->c_str(), 0700);
        std::atexit([] { ::rmdir(folder().c_str()); });
        return name;
    }();
    return *path;
}

const std::string& target() {
    static const std::string path = folder() + "rec.mp4";
    return path;
}

uint32_t bigEndian(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

void writeFile(const std::string& path, const uint8_t* bytes, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return;
    if (size > 0) (void)std::fwrite(bytes, 1, size, file);
    std::fclose(file);
}

void writeItems(const uint8_t* data, size_t size) {
    std::atomic<bool> videoConfigQueued{false};
    MP4SegmentWriter writer(target(), videoConfigQueued);
    if (writer.open() != 0) return;
    int64_t time = 0;
    for (size_t at = 0; size - at >= 3;) {
        MP4MediaItem item;
        item.kind = data[at] & 1 ? MP4MediaItem::kVideo : MP4MediaItem::kAudio;
        const size_t length = bigEndian(data + at + 1, 2);
        at += 3;
        if (length > size - at) break;
        item.bytes.assign(data + at, data + at + length);
        item.timestamp = time += 20;
        if (item.kind == MP4MediaItem::kVideo) videoConfigQueued = true;
        (void)writer.write(item);
        at += length;
    }
    writer.close();
}

bool writeSegmentFiles(const uint8_t* data, size_t size) {
    const MP4SegmentPaths paths = segmentPaths(target(), 1);
    size_t at = 0;
    for (const std::string* path : {&paths.box, &paths.conf}) {
        if (size - at < 4) return false;
        const size_t length = bigEndian(data + at, 4);
        at += 4;
        if (length > size - at) return false;
        writeFile(*path, data + at, length);
        at += length;
    }
    writeFile(paths.data, data + at, size - at);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    if (data[0] % 2 == 0) {
        writeItems(data + 1, size - 1);
    } else if (!writeSegmentFiles(data + 1, size - 1)) {
        deleteSegment(target(), 1);
        return 0;
    }
    MP4SegmentMerge merge(target());
    (void)merge.run();
    deleteSegment(target(), 1);
    std::remove(target().c_str());
    return 0;
}
