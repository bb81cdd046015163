// FLV files and their side files come from disk, made by recorders, uploads and the transfer program;
// reading any bytes must be safe. The input is read as an FLV file (with and without generated
// metadata, with seeks, and through the static probes), and as a "c.meta" and a ".vsplit.meta" side
// file; what loads must save and load again to the same values, and no tag may claim more body than it
// holds.
#include "files/FLVReader.h"
#include "files/KeyFrameMeta.h"
#include "files/SplitFileMeta.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string& folderPath() {
    static std::string path;
    return path;
}

void removeFolder() { std::filesystem::remove_all(folderPath()); }

// One folder for the process's input files, removed at exit.
std::string temporaryFolder() {
    char pattern[] = "/tmp/zelk-fuzz-flv-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    folderPath() = pattern;
    std::atexit(removeFolder);
    return pattern;
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::fwrite(data, 1, size, file);
    return std::fclose(file) == 0;
}

void checkTag(const Tag& tag) {
    const IoBuffer* body = tag.getBody();
    if (body == nullptr || body->position() != 0 || body->limit() != tag.getBodySize()) __builtin_trap();
}

void readThrough(FLVReader& reader, bool raw) {
    while (Tag* next = raw ? reader.readTagRaw() : reader.readTag()) {
        std::unique_ptr<Tag> tag(next);
        checkTag(*tag);
        if (reader.getPosition() > reader.getLength()) __builtin_trap();
    }
}

void seekAround(FLVReader& reader) {
    for (int milliseconds : {0, 1, 1000, 40000, -5, 0x7FFFFFFF}) {
        reader.seek(milliseconds);
        if (reader.getPosition() > reader.getLength()) __builtin_trap();
        std::unique_ptr<Tag> tag(reader.readTag());
        if (tag) checkTag(*tag);
    }
}

bool sameIndex(const KeyFrameMeta& a, const KeyFrameMeta& b) {
    return a.duration == b.duration && a.audioOnly == b.audioOnly && a.firstAudioPos == b.firstAudioPos &&
           a.firstVideoPos == b.firstVideoPos && a.positions == b.positions && a.times == b.times;
}

bool sameSplit(const SplitFileMeta& a, const SplitFileMeta& b) {
    if (a.totalDuration != b.totalDuration || a.firstAudioPos != b.firstAudioPos ||
        a.firstVideoPos != b.firstVideoPos || a.pieces.size() != b.pieces.size()) {
        return false;
    }
    for (size_t i = 0; i < a.pieces.size(); ++i) {
        const SplitPieceMeta& x = a.pieces[i];
        const SplitPieceMeta& y = b.pieces[i];
        if (x.number != y.number || x.byteOffset != y.byteOffset || x.startTime != y.startTime ||
            x.positions != y.positions || x.times != y.times) {
            return false;
        }
    }
    return true;
}

void readAsFlv(const std::string& flv) {
    {
        // No side file: the analysis scans the input and saves its index.
        FLVReader reader(flv, true, true);
        readThrough(reader, false);
        seekAround(reader);
    }
    {
        // The index saved by the scan is loaded here.
        FLVReader reader(flv, false, false);
        readThrough(reader, true);
        seekAround(reader);
    }
    uint64_t endOffset = 0;
    FLVReader::getDuration(flv, &endOffset);
    FLVReader::getVideoDataRate(flv);
}

void readAsSideFiles(const std::string& flv, const std::string& folder, const uint8_t* data, size_t size) {
    // The input as the FLV file's own c.meta (written after the FLV, so it is not stale): its index then
    // drives the generated metadata and the seeks of a reader of that FLV.
    if (!writeFile(keyFrameMetaPath(flv), data, size)) return;
    if (std::unique_ptr<KeyFrameMeta> index = LoadKeyFrameMeta(flv)) {
        {
            FLVReader reader(flv, true, true);
            readThrough(reader, false);
            seekAround(reader);
        }
        if (!SaveKeyFrameMeta(flv, *index)) return;
        std::unique_ptr<KeyFrameMeta> again = LoadKeyFrameMeta(flv);
        if (!again || !sameIndex(*index, *again)) __builtin_trap();
    }

    const std::string split = folder + "/in.vsplit.meta";
    if (!writeFile(split, data, size)) return;
    SplitFileMeta meta;
    if (meta.load(split)) {
        SplitFileMeta again;
        if (!meta.save(split) || !again.load(split) || !sameSplit(meta, again)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = temporaryFolder();
    const std::string flv = folder + "/in.flv";
    std::remove(keyFrameMetaPath(flv).c_str());
    if (!writeFile(flv, data, size)) return 0;
    readAsFlv(flv);
    readAsSideFiles(flv, folder, data, size);
    return 0;
}
