#include "rtmp/RtmpContext.h"

#include <cstring>

#include "netlib/IoBuffer.h"
#include "rtmp/Packet.h"

namespace {

Header* find(std::map<int, std::unique_ptr<Header>>& map, int channelId) {
    auto it = map.find(channelId);
    return it == map.end() ? nullptr : it->second.get();
}

}  // namespace

RtmpContext::RtmpContext() = default;

RtmpContext::~RtmpContext() {
    for (auto& entry : lastReadPackets_) delete entry.second;
}

void RtmpContext::storeHandshakeBytes(IoBuffer* buffer, int start, int length) {
    if (start < 0 || length <= 0 || start + length > buffer->limit()) return;
    handshakeBytes_.reset(new uint8_t[length]);
    std::memcpy(handshakeBytes_.get(), buffer->array() + start, static_cast<size_t>(length));
}

Header* RtmpContext::getLastReadHeader(int channelId) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return find(lastReadHeaders_, channelId);
}

void RtmpContext::setLastReadHeader(int channelId, Header* header) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    lastReadHeaders_[channelId].reset(header);
    lastReadChannel = channelId;
}

Packet* RtmpContext::getLastReadPacket(int channelId) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = lastReadPackets_.find(channelId);
    return it == lastReadPackets_.end() ? nullptr : it->second;
}

void RtmpContext::setLastReadPacket(int channelId, Packet* packet) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    lastReadPackets_[channelId] = packet;
}

Header* RtmpContext::getLastMessageHeader(int channelId) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return find(lastMessageHeaders_, channelId);
}

void RtmpContext::setLastMessageHeader(int channelId, Header* header) {
    std::lock_guard<std::mutex> lock(mapMutex_);
    lastMessageHeaders_[channelId].reset(header);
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
    std::unique_ptr<Header>& held = writtenChannel(channelId).header;
    if (held) {
        *held = header;
    } else {
        held.reset(header.clone());
    }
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
    std::lock_guard<std::mutex> lock(mapMutex_);
    return static_cast<int>(lastReadHeaders_.size());
}
