#include "rtmp/Packet.h"

#include <algorithm>

#include "media/Message.h"

Packet::Packet(Header* header, BaseMessage* message) : header_(header), message_(message) {}

IoBuffer* Packet::getData() const {
    if (!data_) data_.reset(new IoBuffer());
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
    getData();
    int needed = data_->limit() + length;
    if (needed > data_->capacity()) {
        int capacity = std::min(std::max(needed, data_->capacity() * 2), std::max(needed, expectedSize));
        std::unique_ptr<IoBuffer> grown(new IoBuffer(capacity));
        grown->putBytes(data_->array(), data_->limit());
        data_ = std::move(grown);
    }
    data_->putBytes(bytes, length);
}
