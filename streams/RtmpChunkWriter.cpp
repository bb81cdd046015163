/*
 * Frames one message into RTMP chunks: write picks the header format, emits the basic header, the
 * message header and the body in pieces of m_chunkSize, each later piece led by a format-3 basic
 * header. Header compression compares against m_previous, the last message written on the same
 * chunk stream, so the messages of one channel must pass through write in the order they are sent.
 */
#include "streams/RtmpChunkWriter.h"

namespace {

// The largest value the 24-bit timestamp field holds; a timestamp at or above it is written as
// this value, and its full value follows in 4 extra bytes.
const uint32_t kExtendedTimestamp = 0xFFFFFF;

// Writes the low 24 bits big-endian; higher bits are dropped.
void put24(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void put32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    put24(out, value);
}

}  // namespace

// Below 64 the channel fits in the first byte; 64..319 takes a second byte holding channel-64 (300
// gives 236); above that, the low bits are 1 and channel-64 follows little-endian (400: 336 gives
// 80, 1).
void RtmpChunkWriter::appendBasicHeader(std::string& out, int format, int channel) const {
    const char formatBits = static_cast<char>(format << 6);
    if (channel < 64) {
        out.push_back(static_cast<char>(formatBits | channel));
    } else if (channel < 320) {
        out.push_back(formatBits);
        out.push_back(static_cast<char>(channel - 64));
    } else {
        out.push_back(static_cast<char>(formatBits | 1));
        out.push_back(static_cast<char>((channel - 64) & 0xFF));
        out.push_back(static_cast<char>((channel - 64) >> 8));
    }
}

RtmpChunkWriter::HeaderType RtmpChunkWriter::write(const Packet& packet, std::string& out) {
    HeaderType header = packet.header;
    auto previous = m_previous.find(packet.channel);
    // A large header is never compressed; a medium header that has become small can drop to
    // minimum in the same call.
    if (previous != m_previous.end() && header != kLarge) {
        if (previous->second.size == packet.size && previous->second.type == packet.type && header == kMedium) {
            header = kSmall;
        }
        if (previous->second.timestamp == packet.timestamp && header == kSmall) header = kMinimum;
    }
    const bool extended = packet.timestamp >= kExtendedTimestamp;
    appendBasicHeader(out, header, packet.channel);
    // A minimum header carries no timestamp field.
    if (header != kMinimum) put24(out, extended ? kExtendedTimestamp : packet.timestamp);
    if (header == kLarge || header == kMedium) {
        put24(out, packet.size);
        out.push_back(static_cast<char>(packet.type));
    }
    if (header == kLarge) {
        // The message stream id is the one little-endian field of RTMP.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint32_t>(packet.streamId) >> (8 * i)));
    }
    if (extended) put32(out, packet.timestamp);
    uint32_t written = 0;
    while (true) {
        // Each piece is the smaller of what is left and the chunk size: 300 bytes at 128 give 128,
        // 128 and 44; a size of 0 writes the header and no body.
        const uint32_t piece = packet.size - written < static_cast<uint32_t>(m_chunkSize) ? packet.size - written
                                                                                          : static_cast<uint32_t>(m_chunkSize);
        out.append(reinterpret_cast<const char*>(packet.body) + written, piece);
        written += piece;
        if (written >= packet.size) break;
        appendBasicHeader(out, kMinimum, packet.channel);
        if (extended) put32(out, packet.timestamp);
    }
    // Recorded after writing, so the next message of this channel compares against this one.
    m_previous[packet.channel] = Previous{packet.size, packet.type, packet.timestamp};
    return header;
}
