// Time-shift files are read back from disk by the stream that appends to them after a restart and by
// the players that seek into them; a file cut by a crash, or damaged, must read safely. The input is
// read as "playback.dat" (its complete length, then record by record as a player reads it) and as its
// index (its complete length and the key-frame search).
#include "streams/TimeShiftFiles.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string& folderPath() {
    static std::string path;
    return path;
}

void removeFolder() { std::filesystem::remove_all(folderPath()); }

std::string temporaryFolder() {
    char pattern[] = "/tmp/zelk-fuzz-timeshift-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folderPath() = pattern;
    std::atexit(removeFolder);
    return pattern;
}

void readAsPlayer(const std::string& path, size_t size) {
    std::FILE* data = std::fopen(path.c_str(), "rb");
    if (data == nullptr) return;
    MediaRecordHeader header;
    std::vector<uint8_t> payload;
    int fields[3];
    size_t consumed = 0;
    while (timeshift::readRecordHeader(data, &header, fields)) {
        if (timeshift::readRecordPayload(data, header, &payload) != timeshift::PayloadRead::kRead) break;
        if (payload.size() != header.length) __builtin_trap();
        consumed += MediaRecordHeader::kBytes + header.length;
        if (consumed > size) __builtin_trap();
    }
    std::fclose(data);
}

void searchIndex(const std::string& path) {
    for (uint32_t after : {0u, 1u, 600000u, 0xFFFFFFFFu}) {
        std::FILE* index = std::fopen(path.c_str(), "rb");
        if (index == nullptr) return;
        uint32_t position = 0;
        (void)timeshift::findKeyFrameAfter(index, after, &position);
        std::fclose(index);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = temporaryFolder();
    const std::string path = folder + "/playback.dat";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);

    const int64_t complete = timeshift::completeDataLength(path);
    if (complete < 0 || complete > static_cast<int64_t>(size)) __builtin_trap();
    const int64_t entries = timeshift::completeIndexLength(path);
    if (entries < 0 || entries > static_cast<int64_t>(size) || entries % timeshift::kIndexEntryBytes != 0) __builtin_trap();
    readAsPlayer(path, size);
    searchIndex(path);
    return 0;
}
