#include "http/SplitStreamSender.h"

#include <chrono>
#include <memory>
#include <thread>

#include "files/FLVReader.h"
#include "files/FlvFormat.h"
#include "http/FlvStreamBytes.h"
#include "http/HttpConnection.h"
#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/KeyFramesObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

namespace {

// The gap between the last tag of one piece and the first of the next on the joined timeline.
constexpr uint32_t kPieceGapMs = 5;
// The media time the pacing starts from when the metadata goes out first.
constexpr int kMetaDataPacingBase = 1000;

bool isKeyFrame(const Tag& tag) {
    const IoBuffer* body = tag.getBody();
    return body != nullptr && body->limit() > 0 && (static_cast<int8_t>(body->array()[0]) >> 4) == 1;
}

}  // namespace

bool SplitStreamSender::closed() const { return m_connection.isClosed(); }

void SplitStreamSender::sendHead() {
    static const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: Video/x-flv\r\nConnection: close\r\n\r\n";
    auto head = std::make_unique<IoBuffer>(static_cast<int>(kHead.size()));
    head->putString(kHead);
    m_connection.queueBuffer(head.release());
}

void SplitStreamSender::sendMetaData(const std::string& firstPiece, const std::vector<AnnouncedKeyFrame>& keyFrames,
                                     int64_t durationMs) {
    PropertyMap properties;
    {
        FLVReader reader(firstPiece, true, true);
        std::unique_ptr<Tag> metaData(reader.readTag());
        if (metaData && metaData->getDataType() == FlvFormat::kDataTag && metaData->getBody() != nullptr) {
            Input input(metaData->getBody());
            std::string name;
            input.ReadDataType();
            if (input.ReadString(name)) {
                input.ReadDataType();
                (void)input.ReadMixedArray(properties);
            }
        }
    }
    auto table = std::make_unique<KeyFramesObject>();
    for (const AnnouncedKeyFrame& keyFrame : keyFrames) table->addKeyFrame(keyFrame.position, keyFrame.seconds);
    properties["keyframes"] = std::move(table);
    properties["duration"] = std::make_unique<IntegerObject>(static_cast<double>(durationMs / 1000));
    properties["canSeekToEnd"] = std::make_unique<BooleanObject>(true);

    IoBuffer body;
    Output output(&body);
    output.WriteString("onMetaData");
    output.WriteMap(properties);
    auto buffer = std::make_unique<IoBuffer>();
    putFlvStreamHeader(*buffer);
    if (body.limit() <= FlvFormat::kMaxBodySize) {
        putFlvTag(*buffer, FlvFormat::kDataTag, 0, body.array(), body.limit());
    }
    m_connection.queueBuffer(buffer.release());
    m_connection.pacing().start(kMetaDataPacingBase);
}

void SplitStreamSender::sendSeekHead(const std::string& firstPiece) {
    deriveFlvDecoderSideFiles(firstPiece);
    auto buffer = std::make_unique<IoBuffer>();
    putFlvSeekHead(*buffer, readFlvDecoderConfig(firstPiece), readFlvAudioConfig(firstPiece));
    m_connection.queueBuffer(buffer.release());
}

uint32_t SplitStreamSender::forwardPiece(const std::string& piece, uint32_t offset) {
    return forward(piece, std::nullopt, offset);
}

uint32_t SplitStreamSender::forwardPieceFrom(const std::string& piece, int64_t skipLimitMs, uint32_t offset) {
    return forward(piece, skipLimitMs, offset);
}

uint32_t SplitStreamSender::forward(const std::string& piece, std::optional<int64_t> skipLimitMs, uint32_t offset) {
    // Compared by difference: timestamps may wrap.
    if (m_followingOffset && static_cast<int32_t>(*m_followingOffset - offset) > 0) offset = *m_followingOffset;
    FLVReader reader(piece, true, true);
    bool started = !skipLimitMs;
    bool forwarded = false;
    uint32_t highest = 0;
    while (!m_connection.isClosed()) {
        std::unique_ptr<Tag> tag(reader.readTag());
        if (!tag) break;
        const IoBuffer* body = tag->getBody();
        const int type = tag->getDataType();
        if (body == nullptr || body->limit() <= 0 || body->limit() > FlvFormat::kMaxBodySize) continue;
        if (type != FlvFormat::kAudioTag && type != FlvFormat::kVideoTag) continue;
        if (!started) {
            // A delivery from a time begins with a picture a player can start with.
            if (type != FlvFormat::kVideoTag || !isKeyFrame(*tag) || tag->getTimestamp() <= *skipLimitMs) continue;
            started = true;
        }
        const uint32_t stamped = static_cast<uint32_t>(tag->getTimestamp()) + offset;
        auto buffer = std::make_unique<IoBuffer>(body->limit() + FlvFormat::kTagHeaderSize + 4);
        putFlvTag(*buffer, type, stamped, body->array(), body->limit());
        HttpPacing& pacing = m_connection.pacing();
        pacing.start(static_cast<int>(stamped + 1000));
        const int delay = pacing.delayMs(static_cast<int>(stamped));
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        m_connection.queueBuffer(buffer.release());
        m_connection.touch();
        // Timestamps may wrap: the later of two is the one less than half the range ahead.
        if (!forwarded || static_cast<int32_t>(stamped - highest) > 0) highest = stamped;
        forwarded = true;
    }
    m_followingOffset = (forwarded ? highest : offset) + kPieceGapMs;
    return *m_followingOffset;
}

void SplitStreamSender::finish() { m_connection.closeWhenSent(); }
