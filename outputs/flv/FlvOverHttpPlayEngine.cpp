/*
 * Turns a live stream's messages into one player's endless HTTP-FLV body. writeStart queues a
 * single buffer with the FLV header and the decoder configuration tags; after that pushMessage
 * filters each message by type, size and the player's video dropping, rebases its timestamp on the
 * first tag written, and hands it to writeTag. writeTag queues the player's own tag header ahead
 * of a body-plus-previous-tag-size block that is stored on the message under kSharedFormKey, so
 * that other players can reuse it. A failure closes only this player's session.
 */
#include "outputs/flv/FlvOverHttpPlayEngine.h"

#include <cstring>
#include <exception>
#include <memory>

#include "common/Log.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "http/FlvStreamBytes.h"
#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/SharedBytes.h"
#include "streams/ClientBroadcastStream.h"

namespace {

// The dropper state that passes key frames only and then climbs back to every frame.
constexpr int kKeyFrameCheck = 3;
constexpr int kPreviousTagSizeBytes = 4;

// These are the FLV header's track flags, 4 for audio and 1 for video: a stream that has seen only
// audio gives 4. A stream that has seen neither track yet announces both.
uint8_t trackFlagsOf(const ClientBroadcastStream& stream) {
    const uint8_t flags = static_cast<uint8_t>((stream.audioSeen() ? 4 : 0) | (stream.videoSeen() ? 1 : 0));
    return flags != 0 ? flags : kFlvAudioAndVideo;
}

// A missing configuration writes nothing. Otherwise the tag is stamped at time 0 and carries the
// whole payload up to its limit.
void putConfigurationTag(IoBuffer& out, int type, BaseMessage* message) {
    if (message == nullptr) return;
    IoBuffer* payload = static_cast<PayloadMessage*>(message)->getData();
    putFlvTag(out, type, 0, payload->array(), payload->limit());
}

}  // namespace

FlvOverHttpPlayEngine::FlvOverHttpPlayEngine(IoSession* session, const ClientUserInfo& record,
                                             StatisticManager* statistics)
    : UserActiver(statistics != nullptr ? UserActiver(*statistics) : UserActiver()), m_session(session), m_record(record) {
    // Starting in the key-frame check state makes video wait for a key frame, while audio and data
    // pass from the first message.
    m_dropper.resetToState(kKeyFrameCheck);
    setUserId(record.getId());
    const std::string player =
        "HTTP-FLV player " + m_session->getRemoteIpForLog() + " of " + m_record.appname + "/" + m_record.livename;
    m_shedding.setPlayer(player);
    m_session->setReaderForLog(player);
}

void FlvOverHttpPlayEngine::writeStart(ClientBroadcastStream& stream) {
    ClientBroadcastStream::CodecHeaders headers = stream.codecHeaders(false);
    auto bytesOf = [](const std::unique_ptr<BaseMessage>& message) {
        return message ? static_cast<PayloadMessage*>(message.get())->getData()->limit() + FlvFormat::kTagPrefixSize : 0;
    };
    // The 13 bytes are the FLV header and its first previous-tag size. Each configuration that
    // exists adds its payload and a tag prefix, and a missing one adds 0, so the buffer fits the
    // whole start exactly.
    auto* start = new IoBuffer(13 + bytesOf(headers.videoConfiguration) + bytesOf(headers.audioConfiguration));
    putFlvStreamHeader(*start, trackFlagsOf(stream));
    putConfigurationTag(*start, MessageType::kVideo, headers.videoConfiguration.get());
    putConfigurationTag(*start, MessageType::kAudio, headers.audioConfiguration.get());
    m_session->enqueueWrite(start);
}

void FlvOverHttpPlayEngine::pushMessage(RTMPMessage* message, int liveId) {
    BaseMessage* body = message != nullptr ? message->getBody() : nullptr;
    // Once the session is closed, every later message is dropped here, including those after the
    // catch below closes it.
    if (body == nullptr || m_session->isClosed()) return;
    try {
        touch();
        // One continuous timeline, also when the engine is handed to another stream of the channel.
        IConsumer::pushMessage(message, liveId);
        const int type = body->getDataType();
        if (type != MessageType::kAudio && type != MessageType::kVideo && type != MessageType::kData) return;
        auto* payload = dynamic_cast<PayloadMessage*>(body);
        if (payload == nullptr) return;
        const int size = payload->getData()->limit();
        // A body over the format's maximum is skipped whole, never cut.
        if (size > FlvFormat::kMaxBodySize) return;
        if (type == MessageType::kVideo && !videoPasses(message)) return;
        const uint32_t timestamp = static_cast<uint32_t>(timelineTimestamp());
        // The base is taken only from a message that passed every filter, so the first tag the
        // player gets is at time 0 even when earlier video was dropped.
        if (!m_baseSet) {
            m_baseTime = timestamp;
            m_baseSet = true;
        }
        // The unsigned difference is read as signed. With a base of 5000, a message at 5040 is
        // written at 40, and one at 4990 gives -10 and is skipped.
        const int32_t time = static_cast<int32_t>(timestamp - m_baseTime);
        if (time < 0) return;  // older than the player's first tag
        writeTag(*payload, type, static_cast<uint32_t>(time));
    } catch (const std::exception& error) {
        // The stream's delivery line serves every player: only this one may fail.
        logError("FLV over http: writing to %s failed (%s); the session is closed",
                 m_session->getRemoteIpForLog().c_str(), error.what());
        m_session->close();
    }
}

// Shedding applies only to bodies of the video kind and looks at this session's send queue; the
// dropper then decides, for instance while it still waits for a key frame.
bool FlvOverHttpPlayEngine::videoPasses(RTMPMessage* message) {
    BaseMessage* body = message->getBody();
    if (body->kind() == MessageKind::kVideo &&
        !m_shedding.passes(*static_cast<VideoMessage*>(body), LiveVideoShedding::queueOf(*m_session))) {
        return false;
    }
    return m_dropper.canSendPacket(message, 0);
}

void FlvOverHttpPlayEngine::writeTag(PayloadMessage& body, int type, uint32_t time) {
    const IoBuffer* payload = body.getData();
    const int size = payload->limit();
    const int sharedLength = size + kPreviousTagSizeBytes;
    SharedEncodings& encodings = body.sharedEncodings();
    SharedBytes* shared = encodings.find(kSharedFormKey);
    SharedBytesRef made;
    // A block stored by another player is reused only when its length matches this body's;
    // otherwise this player builds its own.
    if (shared == nullptr || shared->size() != sharedLength) {
        made = SharedBytesRef::adopt(SharedBytes::allocate(sharedLength));
        uint8_t* out = made->data();
        if (size > 0) std::memcpy(out, payload->array(), static_cast<size_t>(size));
        // The previous-tag size counts the tag header and the body, stored big-endian after the
        // body. A 100-byte body gives a 104-byte block that ends with 111 when the header is 11
        // bytes.
        const uint32_t previousTagSize = static_cast<uint32_t>(size + FlvFormat::kTagHeaderSize);
        out[size] = static_cast<uint8_t>(previousTagSize >> 24);
        out[size + 1] = static_cast<uint8_t>(previousTagSize >> 16);
        out[size + 2] = static_cast<uint8_t>(previousTagSize >> 8);
        out[size + 3] = static_cast<uint8_t>(previousTagSize);
        shared = made.get();
        // A message whose slots are taken is still sent, with this player's own copy.
        if (encodings.find(kSharedFormKey) == nullptr) (void)encodings.offer(kSharedFormKey, shared);
    }
    uint8_t head[FlvFormat::kTagHeaderSize];
    writeFlvTagHeader(head, type, time, size);
    // Only the header is this player's, since its time is per player; the shared block is queued
    // whole from offset 0.
    m_session->enqueueShared(head, FlvFormat::kTagHeaderSize, shared, 0, sharedLength);
}
