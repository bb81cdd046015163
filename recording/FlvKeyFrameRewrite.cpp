/*
 * Rewrites a finished FLV recording so that it carries a seekable onMetaData. An FLVReader yields
 * the first tag (for the codec ids) and the key-frame index. metaDataBody builds the table twice,
 * so that its offsets can be shifted to the new layout. writeHeaderAndMetaData and then copyFrom
 * fill "<path>.new.flv" from the old file. Only after every write succeeded and the reader and
 * both files are closed does a rename put the new file in place; the old c.meta is then removed so
 * that a fresh scan rebuilds it. A failed copy removes the new file and leaves the original as it
 * was.
 */
#include "recording/FlvKeyFrameRewrite.h"

#include "common/File64.h"
#include "common/Log.h"
#include "common/ServerUtil.h"
#include "files/FLVReader.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "files/KeyFrameMeta.h"
#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/KeyFramesObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace FlvFormat;

namespace {

// Bytes read and written per step of copyFrom; the buffer is allocated once for each copy.
constexpr int kCopyChunk = 65536;

// Both ids stay -1 when the metadata lacks them or cannot be parsed, and that -1 is then written
// into the new onMetaData as it is.
struct CodecIds {
    int video = -1;
    int audio = -1;
};

// The codec ids of the reader's generated onMetaData ("videocodecid", "audiocodecid").
CodecIds codecIdsOf(Tag& metaData) {
    CodecIds ids;
    IoBuffer* body = metaData.getBody();
    // Only a data tag with a body is parsed; any other tag gives the -1 ids.
    if (metaData.getDataType() != MessageType::kData || body == nullptr) return ids;
    Input input(body);
    std::string name;
    PropertyMap map;
    // Expects the layout of a script tag: a type marker, the name string, another marker, then the
    // mixed array. The name itself is not checked.
    if (input.ReadDataType() < 0 || !input.ReadString(name) || input.ReadDataType() < 0 ||
        !input.ReadMixedArray(map)) {
        return ids;
    }
    auto number = [&map](const char* key) {
        auto found = map.find(key);
        // A key stored as any other object class, a double or a string for example, counts as
        // missing.
        if (found == map.end() || !found->second || std::strcmp(found->second->getClassName(), "IntegerObject") != 0) {
            return -1;
        }
        return static_cast<const IntegerObject*>(found->second.get())->getValue();
    };
    ids.video = number("videocodecid");
    ids.audio = number("audiocodecid");
    return ids;
}

// The onMetaData body with the key frames at their offsets in the new file, which start after the
// header and this very tag: the body's size does not depend on the offsets (every AMF0 number takes 9
// bytes), so a first pass with the offsets unshifted gives the size.
std::unique_ptr<IoBuffer> metaDataBody(const KeyFrameMeta& index, const CodecIds& ids, int dataRate, int64_t shift) {
    PropertyMap map;
    map.emplace("audiocodecid", std::make_unique<IntegerObject>(ids.audio));
    map.emplace("canSeekToEnd", std::make_unique<BooleanObject>(true));
    // Integer division truncates, so a duration of 2999 gives 2.
    map.emplace("duration", std::make_unique<IntegerObject>(static_cast<int>(index.duration / 1000)));
    auto keyFrames = std::make_unique<KeyFramesObject>();
    // Entry i of positions and of times describes the same key frame. Each time is truncated by
    // the division just as the duration is.
    for (size_t i = 0; i < index.positions.size(); ++i) {
        keyFrames->addKeyFrame(static_cast<uint64_t>(static_cast<int64_t>(index.positions[i]) + shift),
                               static_cast<int32_t>(index.times[i] / 1000));
    }
    map.emplace("keyframes", std::move(keyFrames));
    map.emplace("videocodecid", std::make_unique<IntegerObject>(ids.video));
    // Both passes get the same dataRate, so leaving the entry out when it is 0 keeps the two body
    // sizes equal.
    if (dataRate != 0) map.emplace("videodatarate", std::make_unique<IntegerObject>(dataRate));
    auto body = std::make_unique<IoBuffer>(256 + 18 * static_cast<int>(index.positions.size()));
    Output output(body.get());
    output.WriteString("onMetaData");
    output.WriteMap(map);
    return body;
}

bool writeHeaderAndMetaData(File64& file, const IoBuffer& body) {
    // The 13 bytes that the shift counts ahead of the metadata tag.
    static const uint8_t header[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    const int size = body.limit();
    // The body size goes in three big-endian bytes; the timestamp and stream id are zero.
    const uint8_t tagHeader[kTagHeaderSize] = {MessageType::kData, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 0, 0, 0,
                                               0, 0, 0, 0};
    // The trailing 4 bytes repeat the whole tag's size, its header included, big-endian.
    const uint32_t trailing = static_cast<uint32_t>(size + kTagHeaderSize);
    const uint8_t trailer[4] = {uint8_t(trailing >> 24), uint8_t(trailing >> 16), uint8_t(trailing >> 8), uint8_t(trailing)};
    return file.write(header, sizeof(header)) && file.write(tagHeader, sizeof(tagHeader)) &&
           file.write(body.array(), size) && file.write(trailer, sizeof(trailer));
}

bool copyFrom(File64& source, uint64_t offset, File64& target) {
    if (source.seek(offset) < 0) return false;
    std::vector<uint8_t> chunk(kCopyChunk);
    for (;;) {
        // A read of 0 ends the copy at end of file. A negative read or a failed write stops it and
        // leaves the target partly written, for the caller to remove.
        const int got = source.read(chunk.data(), kCopyChunk);
        if (got < 0) return false;
        if (got == 0) return true;
        if (!target.write(chunk.data(), got)) return false;
    }
}

void closeLogged(File64& file) {
    // Only logs the outcome: a failed close changes nothing the caller does.
    const std::string name = file.getFileName();
    logDebug("close file %s: %s", name.c_str(), file.close() ? "successfully" : "error");
}

}  // namespace

void rewriteFlvWithKeyFrames(const std::string& path) {
    logDebug("DoCreateFlvWithKeyFrames");
    const int dataRate = FLVReader::getVideoDataRate(path);
    const std::string newPath = path + ".new.flv";
    {
        FLVReader reader(path, true, true);
        std::unique_ptr<Tag> first(reader.readTag());
        const KeyFrameMeta* index = reader.analyzeKeyFrames();
        if (!first || index == nullptr) {
            logError("no tag to rewrite in %s", path.c_str());
            return;
        }
        if (index->firstVideoPos == KeyFrameMeta::kUnknownPosition) {
            // The table lists video key frames; a file without video keeps its plain form.
            logDebug("no video in %s, not rewritten", path.c_str());
            return;
        }
        const CodecIds ids = codecIdsOf(*first);
        // Nothing before copyStart is copied: the new header and onMetaData take the place of the
        // old file's leading bytes.
        const int64_t copyStart = static_cast<int64_t>(index->firstVideoPos) + 4;
        const int bodySize = metaDataBody(*index, ids, dataRate, 0)->limit();
        // The copied bytes land after the header (13), the tag header, the body and its 4-byte
        // trailer. For example, with the first video at 1000 and a 300-byte body: shift = -1004 +
        // 13 + 11 + 300 + 4 = -676, so the key frame at 1000 is listed at 324.
        const int64_t shift = -copyStart + 13 + kTagHeaderSize + bodySize + 4;
        std::unique_ptr<IoBuffer> body = metaDataBody(*index, ids, dataRate, shift);

        File64 target;
        if (!target.open(newPath.c_str(), false, false)) {
            logError("Open new flv file error %s", newPath.c_str());
            return;
        }
        logDebug("5 Open file successfully %s", newPath.c_str());
        File64 source;
        if (!source.open(path.c_str(), true, false)) {
            logError("Open old flv file error %s", path.c_str());
            closeLogged(target);
            std::remove(newPath.c_str());
            return;
        }
        logDebug("6 Open file successfully %s", path.c_str());
        // Cleared so that a failure which sets no errno is reported as EIO rather than as a
        // leftover code.
        errno = 0;
        const bool copied = writeHeaderAndMetaData(target, *body) && copyFrom(source, static_cast<uint64_t>(copyStart), target);
        const int copyError = errno != 0 ? errno : EIO;  // before the closes set it again
        closeLogged(source);
        closeLogged(target);
        reader.close();
        if (!copied) {
            // The recording itself is whole: only the table that players of the bare file seek by is missing.
            logWarn("the key-frame table of %s is not written: its copy with the table (%s) failed (%s); the recording "
                    "stays as it was, without the table: it plays whole and this server's players seek in it by the "
                    "server's own index, but a player of the file itself (a copy, an upload) cannot seek in it; the "
                    "rewrite is not tried again",
                    path.c_str(), newPath.c_str(), std::strerror(copyError));
            // Removes the partly written copy; the original was never opened for writing.
            std::remove(newPath.c_str());
            return;
        }
    }
    logDebug("Begin move file %s", path.c_str());
    // One rename replaces the old file: a crash leaves either the old or the new recording, never none.
    const bool moved = std::rename(newPath.c_str(), path.c_str()) == 0;
    logDebug("Finish move file %s : %s ", path.c_str(), moved ? "successfully" : "error");
    // A failed rename keeps the old file and its c.meta, and leaves the copy at newPath.
    if (!moved) return;
    // The old file's index no longer matches: scan the new file, which saves its own c.meta.
    std::remove(keyFrameMetaPath(path).c_str());
    // The reader is built only for the scan its constructor does and is not used afterwards.
    FLVReader rebuilt(path, false, true);
}
