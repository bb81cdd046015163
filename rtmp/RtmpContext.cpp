#include "rtmp/RtmpContext.h"

#include <cstring>

#include "netlib/IoBuffer.h"
#include "rtmp/Packet.h"

RtmpContext::RtmpContext() = default;

RtmpContext::~RtmpContext() {
    for (ReadChannel& channel : readChannels_) delete channel.partial;
}

void RtmpContext::storeHandshakeBytes(IoBuffer* buffer, int start, int length) {
    if (start < 0 || length <= 0 || start + length > buffer->limit()) return;
    handshakeBytes_.reset(new uint8_t[length]);
    std::memcpy(handshakeBytes_.get(), buffer->array() + start, static_cast<size_t>(length));
}

namespace {
// Copies into the header the channel holds, so that a channel's messages after its first allocate none.
void storeInto(std::unique_ptr<Header>& held, const Header& header) {
    if (held) {
        *held = header;
    } else {
        held.reset(header.clone());
    }
}
}  // namespace

RtmpContext::ReadChannel* RtmpContext::findReadChannel(int channelId) {
    for (ReadChannel& channel : readChannels_) {
        if (channel.channelId == channelId) return &channel;
    }
    return nullptr;
}

RtmpContext::ReadChannel& RtmpContext::readChannel(int channelId) {
    if (ReadChannel* channel = findReadChannel(channelId)) return *channel;
    readChannels_.emplace_back();
    readChannels_.back().channelId = channelId;
    return readChannels_.back();
}

Header* RtmpContext::getLastReadHeader(int channelId) {
    ReadChannel* channel = findReadChannel(channelId);
    return channel ? channel->lastRead.get() : nullptr;
}

void RtmpContext::storeLastReadHeader(int channelId, const Header& header) {
    storeInto(readChannel(channelId).lastRead, header);
    lastReadChannel = channelId;
}

Packet* RtmpContext::getLastReadPacket(int channelId) {
    ReadChannel* channel = findReadChannel(channelId);
    return channel ? channel->partial : nullptr;
}

void RtmpContext::setLastReadPacket(int channelId, Packet* packet) {
    readChannel(channelId).partial = packet;
}

Header* RtmpContext::getLastMessageHeader(int channelId) {
    ReadChannel* channel = findReadChannel(channelId);
    return channel ? channel->lastMessage.get() : nullptr;
}

void RtmpContext::storeLastMessageHeader(int channelId, const Header& header) {
    storeInto(readChannel(channelId).lastMessage, header);
}

RtmpContext::WrittenChannel& RtmpContext::writtenChannel(int channelId) {
    for (WrittenChannel& channel : writtenChannels_) {
        if (channel.channelId == channelId) return channel;
    }
    writtenChannels_.push_back({channelId, -1, nullptr});
    return writtenChannels_.back();
}

Header* RtmpContext::getLastWrittenHeader(int channelId) {
    for (WrittenChannel& channel : writtenChannels_) {
        if (channel.channelId == channelId) return channel.header.get();
    }
    return nullptr;
}

void RtmpContext::setLastWrittenHeader(int channelId, Header* header) {
    writtenChannel(channelId).header.reset(header);
    lastWrittenChannel = channelId;
}

void RtmpContext::storeLastWrittenHeader(int channelId, const Header& header) {
    storeInto(writtenChannel(channelId).header, header);
    lastWrittenChannel = channelId;
}

int RtmpContext::getLastWrittenTime(int channelId) {
    for (WrittenChannel& channel : writtenChannels_) {
        if (channel.channelId == channelId) return channel.lastFormatZeroTime;
    }
    return -1;
}

void RtmpContext::setLastWrittenTime(int channelId, int time) { writtenChannel(channelId).lastFormatZeroTime = time; }

int RtmpContext::readChannelCount() {
    int count = 0;
    for (const ReadChannel& channel : readChannels_) count += channel.lastRead ? 1 : 0;
    return count;
}
