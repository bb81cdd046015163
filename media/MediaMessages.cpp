/*
 * Builds the audio, video and notify message kinds over a payload buffer. A video message reads
 * its frame type once, at construction, from the high nibble of the payload's first byte.
 * duplicate gives a notify message its own copy of the unread bytes, while sharingPayloadOf makes
 * a new message of the same kind over the same shared payload.
 */
#include "media/MediaMessages.h"

#include "netlib/IoBuffer.h"

namespace {

int frameTypeOf(IoBuffer* payload) {
    if (payload->limit() < 1) return 0;
    // The first byte of the array is read regardless of the buffer's position. For example, 0x17
    // gives frame type 1.
    int frameType = (static_cast<uint8_t>(payload->array()[0]) >> 4) & 0x0F;
    // Only frame types 1 to 3 are kept; any other nibble, such as the 5 of 0x57, gives 0, as does
    // an empty payload.
    return frameType >= 1 && frameType <= 3 ? frameType : 0;
}

}  // namespace

VideoMessage::VideoMessage(IoBuffer* source) : PayloadMessage(source), frameType_(frameTypeOf(getData())) {}

AudioMessage::AudioMessage(std::unique_ptr<IoBuffer> payload) : PayloadMessage(std::move(payload)) {}

NotifyMessage::NotifyMessage(std::unique_ptr<IoBuffer> payload) : PayloadMessage(std::move(payload)) {}

VideoMessage::VideoMessage(std::unique_ptr<IoBuffer> payload)
    : PayloadMessage(std::move(payload)), frameType_(frameTypeOf(getData())) {}

VideoMessage::VideoMessage(std::shared_ptr<IoBuffer> payload)
    : PayloadMessage(std::move(payload)), frameType_(frameTypeOf(getData())) {}

VideoMessage::VideoMessage(const void* bytes, int length)
    : PayloadMessage(bytes, length), frameType_(frameTypeOf(getData())) {}

NotifyMessage* NotifyMessage::duplicate() {
    IoBuffer* payload = getData();
    // Only the bytes from position to limit are copied, and the timestamp is carried over. The
    // copy does not share the original buffer.
    auto* copy = new NotifyMessage(payload->array() + payload->position(), payload->remaining());
    copy->setTimestamp(getTimestamp());
    return copy;
}

PayloadMessage* sharingPayloadOf(const PayloadMessage& message) {
    PayloadMessage* shared = nullptr;
    switch (message.kind()) {
    case MessageKind::kAudio: shared = new AudioMessage(message.sharedPayload()); break;
    case MessageKind::kVideo: shared = new VideoMessage(message.sharedPayload()); break;
    // Any kind other than audio and video becomes a notify message over the shared payload.
    default: shared = new NotifyMessage(message.sharedPayload()); break;
    }
    shared->setTimestamp(message.getTimestamp());
    return shared;
}
