#include "rtmp/Packet.h"

#include <algorithm>

#include "media/Message.h"

Packet::Packet(Header* header, BaseMessage* message) : header_(header), message_(message) {}

namespace {
// The most a body is given before its bytes arrive; a larger one grows as they come.
constexpr int kFirstBodyBytes = 1024;
}  // namespace

IoBuffer* Packet::getData() const {
    if (!data_) {
        // A received audio or video message took the body over as its payload.
        if (auto* streamData = dynamic_cast<IStreamData*>(message_)) return streamData->getData();
        data_.reset(new IoBuffer());
    }
    return data_.get();
}

Packet::~Packet() {
    delete message_;
}

void Packet::setMessage(BaseMessage* message) {
    if (message_ != message) delete message_;
    message_ = message;
}

void Packet::appendData(const uint8_t* bytes, int length, int expectedSize) {
    // Sized to the whole message when it is small or arrives in one chunk, and the doubling below ends at
    // the message's size, so that a whole body is exact.
    if (!data_) data_.reset(new IoBuffer(std::max(length, std::min(expectedSize, kFirstBodyBytes))));
    int needed = data_->limit() + length;
    if (needed > data_->capacity()) {
        int capacity = std::min(std::max(needed, data_->capacity() * 2), std::max(needed, expectedSize));
        std::unique_ptr<IoBuffer> grown(new IoBuffer(capacity));
        grown->putBytes(data_->array(), data_->limit());
        data_ = std::move(grown);
    }
    data_->putBytes(bytes, length);
}
