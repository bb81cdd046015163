#include "http/SplitStreamSender.h"

#include <memory>

#include "files/FLVReader.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "http/FlvStreamBytes.h"
#include "http/HttpConnection.h"
#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/KeyFramesObject.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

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

std::shared_ptr<ClientFiles> SplitStreamSender::clientFiles() const { return m_connection.session()->clientFiles(); }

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
        FLVReader reader(firstPiece, true, true, clientFiles());
        std::unique_ptr<Tag> metaData(reader.readTag());
        if (metaData && metaData->getDataType() == MessageType::kData && metaData->getBody() != nullptr) {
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
        putFlvTag(*buffer, MessageType::kData, 0, body.array(), body.limit());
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

struct SplitStreamSender::Piece {
    Piece(const std::string& path, std::shared_ptr<ClientFiles> client, uint32_t offsetValue,
          std::optional<int64_t> skipLimit)
        : reader(path, true, true, std::move(client)), offset(offsetValue), skipLimitMs(skipLimit),
          started(!skipLimit) {}

    FLVReader reader;
    const uint32_t offset;
    const std::optional<int64_t> skipLimitMs;
    bool started;
    bool forwarded = false;
    uint32_t highest = 0;
    // The tag read and stamped, waiting for its time or for room.
    std::unique_ptr<IoBuffer> waiting;
    uint32_t waitingStamp = 0;
};

void SplitStreamSender::forwardPiece(const std::string& piece, std::optional<uint32_t> offset,
                                     std::optional<int64_t> skipLimitMs) {
    auto self = shared_from_this();
    std::shared_ptr<Piece> state;
    // Each step reads the piece: on the disk threads, as a call on it, which a disk that does not answer in
    // time ends with the connection.
    m_connection.continueWith(m_connection.stepOnDisk(piece, [self, state, piece, offset, skipLimitMs]() mutable {
        if (!state) {
            // The offset is taken when the piece begins: the forward before has left it by then.
            uint32_t from = offset.value_or(self->m_followingOffset.value_or(0));
            // Compared by difference: timestamps may wrap.
            if (self->m_followingOffset && static_cast<int32_t>(*self->m_followingOffset - from) > 0) {
                from = *self->m_followingOffset;
            }
            state = std::make_shared<Piece>(piece, self->clientFiles(), from, skipLimitMs);
        }
        return self->forwardSome(*state);
    }));
}

HttpDeliveryLine::Next SplitStreamSender::forwardSome(Piece& piece) {
    while (!m_connection.isClosed()) {
        if (!piece.waiting) {
            std::unique_ptr<Tag> tag(piece.reader.readTag());
            if (!tag) break;
            const IoBuffer* body = tag->getBody();
            const int type = tag->getDataType();
            if (body == nullptr || body->limit() <= 0 || body->limit() > FlvFormat::kMaxBodySize) continue;
            if (type != MessageType::kAudio && type != MessageType::kVideo) continue;
            if (!piece.started) {
                // A delivery from a time begins with a picture a player can start with.
                if (type != MessageType::kVideo || !isKeyFrame(*tag) || tag->getTimestamp() <= *piece.skipLimitMs) {
                    continue;
                }
                piece.started = true;
            }
            piece.waitingStamp = static_cast<uint32_t>(tag->getTimestamp()) + piece.offset;
            piece.waiting = std::make_unique<IoBuffer>(body->limit() + FlvFormat::kTagHeaderSize + 4);
            putFlvTag(*piece.waiting, type, piece.waitingStamp, body->array(), body->limit());
            m_connection.pacing().start(static_cast<int>(piece.waitingStamp + 1000));
        }
        const int delay = m_connection.pacing().delayMs(static_cast<int>(piece.waitingStamp));
        if (delay > 0) return HttpDeliveryLine::Next::after(delay);
        // A client that does not read holds the sender to the tags it has made.
        if (m_connection.holdsReply()) return m_connection.waitUntilSent();
        m_connection.queueBuffer(piece.waiting.release());
        m_connection.touch();
        // Timestamps may wrap: the later of two is the one less than half the range ahead.
        if (!piece.forwarded || static_cast<int32_t>(piece.waitingStamp - piece.highest) > 0) {
            piece.highest = piece.waitingStamp;
        }
        piece.forwarded = true;
    }
    m_followingOffset = (piece.forwarded ? piece.highest : piece.offset) + kPieceGapMs;
    return HttpDeliveryLine::Next::done();
}

void SplitStreamSender::finish() { m_connection.closeWhenSent(); }
