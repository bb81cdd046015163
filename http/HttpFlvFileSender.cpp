// FLV files over HTTP with pseudo-streaming: the whole file behind an onMetaData that lists its key
// frames (in place of the file's own), or, from one of their file positions on, behind a fresh header
// and the video and audio configurations.
#include "http/FileMediaSenders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/Log.h"
#include "common/ReadRefusal.h"
#include "files/FLVReader.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "http/FlvStreamBytes.h"
#include "http/HttpConnection.h"
#include "http/HttpReplies.h"
#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/KeyFramesObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"
#include "netlib/OpenedFile.h"

namespace {

// Puts into `prefix` the FLV header and an onMetaData made of the reader's generated one (duration,
// codec ids) and the file's key-frame table; returns where the file's media tags begin, after its own
// leading data tags: a second onMetaData would contradict the first, and players trust the last.
// A file whose first tag cannot be read gets no prefix and goes out as it is.
int64_t putMetaDataPrefix(const std::string& path, IoBuffer& prefix) {
    FLVReader reader(path, true, true);
    std::unique_ptr<Tag> metaData(reader.readTag());
    if (!metaData || metaData->getBody() == nullptr) return 0;
    // The reader stands at the first tag's previous-tag-size field; the tag follows it.
    uint64_t mediaAt = reader.getPosition();
    for (;;) {
        std::unique_ptr<Tag> tag(reader.readTagRaw());
        if (!tag || tag->getDataType() != MessageType::kData) break;
        mediaAt = reader.getPosition();
    }
    const auto offset = static_cast<int64_t>(mediaAt) + 4;

    PropertyMap properties;
    Input input(metaData->getBody());
    std::string name;
    input.ReadDataType();
    if (input.ReadString(name)) {
        input.ReadDataType();
        (void)input.ReadMixedArray(properties);
    }
    auto keyFrames = std::make_unique<KeyFramesObject>();
    if (const KeyFrameMeta* index = reader.analyzeKeyFrames()) {
        for (size_t i = 0; i < index->positions.size() && i < index->times.size(); ++i) {
            keyFrames->addKeyFrame(index->positions[i], static_cast<int32_t>(index->times[i] / 1000));
        }
    }
    properties["keyframes"] = std::move(keyFrames);

    IoBuffer body;
    Output output(&body);
    output.WriteString("onMetaData");
    output.WriteMap(properties);
    putFlvStreamHeader(prefix);
    putFlvTag(prefix, MessageType::kData, 0, body.array(), body.limit());
    return offset;
}

}  // namespace

bool FileMediaSenders::flvStartOffset(const std::string& start, int64_t size, int64_t& offset) {
    // Leading digits only, as players write it; a number beyond 64 bits saturates and lies past the end.
    const long long value = std::strtoll(start.c_str(), nullptr, 10);
    offset = value;
    return value >= 0 && value < size;
}

void FileMediaSenders::sendFlvFile(HttpConnection& connection, const std::string& start, const std::string& path) {
    const std::shared_ptr<OpenedFile> file = connection.openFile(path);
    if (!file) {
        logReadRefusal("read file error", path, errno);
        connection.sendStatus("404 Not Found");
        return;
    }
    const int64_t size = file->size();
    auto prefix = std::make_unique<IoBuffer>();
    int64_t offset = 0;
    if (start.empty()) {
        offset = std::min(putMetaDataPrefix(path, *prefix), size);
    } else {
        if (!flvStartOffset(start, size, offset)) {
            logWarn("flv start %s is outside %s (%lld bytes)", start.c_str(), path.c_str(), static_cast<long long>(size));
            connection.sendStatus("416 Range Not Satisfiable");
            return;
        }
        deriveFlvDecoderSideFiles(path);
        putFlvSeekHead(*prefix, readFlvDecoderConfig(path), readFlvAudioConfig(path));
    }
    const int64_t length = prefix->limit() + size - offset;
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                               "\r\nContent-Type: Video/x-flv\r\n" + connectionLine(connection.closesAfterReply()) +
                               "\r\n\r\n";
    // Header and prefix go out in one buffer before the file's bytes.
    auto head = std::make_unique<IoBuffer>(static_cast<int>(header.size()) + prefix->limit());
    head->putString(header);
    head->putBuffer(prefix.get());
    connection.sendFileBody(file, offset, size - offset, std::move(head));
}
