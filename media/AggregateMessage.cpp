/*
 * Splits an aggregate message body, a run of FLV tags, into audio and video messages. Each one is
 * timed at the aggregate's timestamp plus its tag's offset from the first tag. setTimestamp
 * retimes them with the same offsets. getMessages hands them out and empties the list, so it
 * follows decode.
 */
#include "media/AggregateMessage.h"

#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"

namespace {

constexpr int kTagHeaderSize = 11;
constexpr int kPreviousTagSizeSize = 4;

uint32_t readU24(IoBuffer* buffer) {
    uint32_t value = static_cast<uint8_t>(buffer->get());
    value = (value << 8) | static_cast<uint8_t>(buffer->get());
    return (value << 8) | static_cast<uint8_t>(buffer->get());
}

// 32-bit timestamps wrap; the sum is taken modulo 2^32 as the wire does.
int addTime(int base, uint32_t offset) {
    return static_cast<int>(static_cast<uint32_t>(base) + offset);
}

}  // namespace

AggregateMessage::AggregateMessage() = default;
AggregateMessage::~AggregateMessage() = default;

void AggregateMessage::setTimestamp(int timestamp) {
    BaseMessage::setTimestamp(timestamp);
    for (Split& split : splits_) split.message->setTimestamp(addTime(timestamp, split.offset));
}

bool AggregateMessage::decode(IoBuffer* body) {
    bool haveFirstTag = false;
    uint32_t firstTagTime = 0;
    while (body->hasRemaining()) {
        // A truncated tag fails the whole decode; messages already split stay in the list.
        if (body->remaining() < kTagHeaderSize) return false;
        int tagType = static_cast<uint8_t>(body->get());
        int dataSize = static_cast<int>(readU24(body));
        uint32_t tagTime = readU24(body);
        // The fourth byte holds the high 8 bits: 24-bit 0x000010 with 0x01 gives 0x01000010.
        tagTime |= static_cast<uint32_t>(static_cast<uint8_t>(body->get())) << 24;
        readU24(body);  // stream id, always 0 in FLV
        // Offsets count from the first tag of any type, not only from the first audio or video
        // tag.
        if (!haveFirstTag) {
            firstTagTime = tagTime;
            haveFirstTag = true;
        }
        if (dataSize > body->remaining()) return false;
        const uint8_t* data = body->array() + body->position();
        body->skip(dataSize);
        // Tags of other types are skipped, though their bytes are still consumed.
        if (tagType == MessageType::kAudio || tagType == MessageType::kVideo) {
            if (!body->hasRemaining()) return false;  // the previous-tag size is missing
            std::unique_ptr<BaseMessage> message;
            if (tagType == MessageType::kVideo) {
                message = std::make_unique<VideoMessage>(data, dataSize);
            } else {
                message = std::make_unique<AudioMessage>(data, dataSize);
            }
            // Unsigned subtraction survives a wrap: first 0xFFFFFFF0 and later 0x10 give offset
            // 0x20.
            uint32_t offset = tagTime - firstTagTime;
            message->setTimestamp(addTime(getTimestamp(), offset));
            splits_.push_back(Split{std::move(message), offset});
        }
        if (body->remaining() < kPreviousTagSizeSize) return false;
        body->skip(kPreviousTagSizeSize);
    }
    return true;
}

void AggregateMessage::getMessages(std::vector<BaseMessage*>& messages) {
    // Ownership passes to the caller; clearing keeps setTimestamp from touching released entries.
    for (Split& split : splits_) messages.push_back(split.message.release());
    splits_.clear();
}
