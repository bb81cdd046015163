#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "netlib/IoBuffer.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"
#include "rtmp/RtmpProtocolDecoder.h"

// Byte strings for the RTMP codec tests, written field by field.
namespace rtmptest {

using Bytes = std::vector<uint8_t>;

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
inline Bytes u24(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes filler(int length, uint8_t seed = 0) {
    Bytes bytes(length);
    for (int i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i);
    return bytes;
}

// A format-0 chunk header (channel below 64) and its first chunk of payload.
inline Bytes format0(int channel, uint32_t time, int size, uint8_t type, uint32_t streamId) {
    Bytes bytes{uint8_t(channel)};
    append(bytes, u24(time >= 0xFFFFFF ? 0xFFFFFF : time));
    append(bytes, u24(size));
    bytes.push_back(type);
    append(bytes, u32le(streamId));
    if (time >= 0xFFFFFF) append(bytes, u32(time));
    return bytes;
}

inline std::unique_ptr<IoBuffer> bufferOf(const Bytes& bytes) {
    std::unique_ptr<IoBuffer> buffer(new IoBuffer(static_cast<int>(bytes.size())));
    if (!bytes.empty()) buffer->putBytes(bytes.data(), static_cast<int>(bytes.size()));
    return buffer;
}

inline Bytes bytesOf(IoBuffer* buffer, int from = 0) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(buffer->array());
    return Bytes(data + from, data + buffer->limit());
}

// A context past the handshake.
inline std::unique_ptr<RtmpContext> connectedContext() {
    std::unique_ptr<RtmpContext> context(new RtmpContext());
    context->state = RtmpContext::kConnected;
    return context;
}

using Packets = std::vector<std::unique_ptr<Packet>>;

// Feeds the pieces one after the other into one accumulating buffer, as the session decoder does, and
// collects the packets. ok turns false when the decoder fails.
struct Feed {
    std::unique_ptr<RtmpContext> context = connectedContext();
    IoBuffer pending;
    Packets packets;
    bool ok = true;

    bool push(const Bytes& piece) {
        if (!piece.empty()) pending.putBytes(piece.data(), static_cast<int>(piece.size()));
        pending.compact();
        std::vector<BaseObject*> decoded;
        if (!RtmpProtocolDecoder::decodeBuffer(context.get(), &pending, decoded)) {
            ok = false;
            return false;
        }
        for (BaseObject* object : decoded) packets.emplace_back(static_cast<Packet*>(object));
        return true;
    }
};

}  // namespace rtmptest
