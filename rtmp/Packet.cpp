#include "rtmp/Packet.h"

#include "media/Message.h"

Packet::Packet(Header* header, BaseMessage* message) : header_(header), data_(new IoBuffer()), message_(message) {}

Packet::~Packet() {
    delete message_;
}

void Packet::setMessage(BaseMessage* message) {
    if (message_ != message) delete message_;
    message_ = message;
}
