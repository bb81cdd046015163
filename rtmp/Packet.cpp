/*
 * Stores a packet's header by value, owns its message and yields its body on demand.
 */
#include "rtmp/Packet.h"

#include "media/Message.h"

// The header is copied in and then deleted, so the caller hands its ownership over.
Packet::Packet(Header* header, BaseMessage* message) : header_(*header), message_(message) { delete header; }

Packet::Packet(const Header& header, BaseMessage* message, std::shared_ptr<IoBuffer> body)
    : header_(header), data_(std::move(body)), message_(message) {}

IoBuffer* Packet::getData() const {
    if (auto* streamData = dynamic_cast<IStreamData*>(message_)) return streamData->getData();
    if (!data_) data_ = std::make_shared<IoBuffer>();
    return data_.get();
}

Packet::~Packet() { delete message_; }

void Packet::setMessage(BaseMessage* message) {
    // Setting the message already held keeps it alive instead of freeing it.
    if (message_ != message) delete message_;
    message_ = message;
}
