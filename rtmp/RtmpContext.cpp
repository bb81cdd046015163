/*
 * Keeps per-session codec state: a copy of the handshake bytes, the chunk streams read, and
 * per-channel records of the last header and format-0 time written. Both channel lists are vectors
 * searched in order. Read channels are addressed by index, and the setters create written ones on
 * first use.
 */
#include "rtmp/RtmpContext.h"

#include <cstring>

#include "netlib/IoBuffer.h"

RtmpContext::RtmpContext() = default;

RtmpContext::~RtmpContext() = default;

void RtmpContext::storeHandshakeBytes(IoBuffer* buffer, int start, int length) {
    // A range outside the buffer is ignored and any earlier copy is kept; a valid range replaces
    // that copy.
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

int RtmpContext::findReadChannel(int channelId) const {
    for (size_t i = 0; i < readChannels_.size(); ++i) {
        if (readChannels_[i].channelId == channelId) return static_cast<int>(i);
    }
    return -1;
}

int RtmpContext::addReadChannel(int channelId) {
    // There is no duplicate check, so adding an id already listed makes a second entry that
    // findReadChannel never returns. Growing the vector may move entries: indexes stay valid, but
    // references taken from readChannelAt do not.
    readChannels_.emplace_back();
    readChannels_.back().channelId = channelId;
    return static_cast<int>(readChannels_.size()) - 1;
}

RtmpContext::WrittenChannel& RtmpContext::writtenChannel(int channelId) {
    for (WrittenChannel& channel : writtenChannels_) {
        if (channel.channelId == channelId) return channel;
    }
    // A new entry starts with no header and time -1, and the returned reference lasts only until
    // another channel is added.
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
    // Takes ownership of header and deletes the one held before.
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
