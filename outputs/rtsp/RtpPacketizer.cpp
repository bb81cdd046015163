/*
 * Builds each RTP packet in a stack buffer of kMaxPacketBytes and hands it to the sink before
 * building the next, so the sink must copy whatever it keeps. Every header comes from writeHeader,
 * which takes the track's next sequence number. count adds each packet and its payload bytes to
 * the track's sender-report totals. A frame split over several packets therefore advances the
 * sequence once per packet, while all its packets share the frame's timestamp. PCMU is the
 * exception: its timestamp grows with each packet's first sample.
 */
#include "outputs/rtsp/RtpPacketizer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kFuHeaderBytes = 2;
constexpr uint8_t kFuA = 28;
constexpr int kAuSectionBytes = 4;
constexpr int kMpegAudioHeaderBytes = 4;

// Both counters are 32-bit and wrap. octets counts everything after the 12-byte header, including
// the FU, AU and MPEG audio headers.
void count(RtpPacketizer::Track& track, int payload) {
    ++track.packets;
    track.octets += static_cast<uint32_t>(payload);
}

}  // namespace

void RtpPacketizer::writeHeader(Track& track, uint8_t payloadType, bool marker, uint32_t timestamp, uint8_t* out) {
    // 0x80 is version 2 with no padding, no extension and no CSRC; the 16-bit sequence wraps from
    // 65535 to 0.
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    out[2] = static_cast<uint8_t>(track.sequence >> 8);
    out[3] = static_cast<uint8_t>(track.sequence);
    ++track.sequence;
    out[4] = static_cast<uint8_t>(timestamp >> 24);
    out[5] = static_cast<uint8_t>(timestamp >> 16);
    out[6] = static_cast<uint8_t>(timestamp >> 8);
    out[7] = static_cast<uint8_t>(timestamp);
    out[8] = static_cast<uint8_t>(track.ssrc >> 24);
    out[9] = static_cast<uint8_t>(track.ssrc >> 16);
    out[10] = static_cast<uint8_t>(track.ssrc >> 8);
    out[11] = static_cast<uint8_t>(track.ssrc);
}

void RtpPacketizer::packNalUnit(Track& track, const uint8_t* nal, int length, uint32_t timestamp, bool endOfFrame,
                                const Sink& sink) {
    if (length <= 0) return;
    uint8_t packet[kMaxPacketBytes];
    const uint8_t header = nal[0] & 0x7F;  // the forbidden bit is always 0 on the wire
    // A unit of up to 1401 bytes (its header byte plus 1400 more) fits one single NAL unit packet
    // of at most 1413 bytes.
    if (length <= kNalPayloadBytes + 1) {
        writeHeader(track, kH264Type, endOfFrame, timestamp, packet);
        packet[kHeaderBytes] = header;
        std::memcpy(packet + kHeaderBytes + 1, nal + 1, static_cast<size_t>(length - 1));
        count(track, length);
        sink(packet, kHeaderBytes + length);
        return;
    }
    const uint8_t type = header & 0x1F;
    // Fragments carry the unit without its header byte. Its information moves to the FU indicator
    // (the NRI bits with type 28) and the FU header (start bit, end bit, the unit's type). A
    // 3001-byte unit gives pieces of 1400, 1400 and 200 bytes. The first has the start bit; the
    // last has the end bit and, for endOfFrame, the marker.
    int offset = 1;
    while (offset < length) {
        const int piece = std::min(kNalPayloadBytes, length - offset);
        const bool first = offset == 1;
        const bool last = offset + piece == length;
        writeHeader(track, kH264Type, last && endOfFrame, timestamp, packet);
        packet[kHeaderBytes] = static_cast<uint8_t>((header & 0x60) | kFuA);
        packet[kHeaderBytes + 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        std::memcpy(packet + kHeaderBytes + kFuHeaderBytes, nal + offset, static_cast<size_t>(piece));
        count(track, kFuHeaderBytes + piece);
        sink(packet, kHeaderBytes + kFuHeaderBytes + piece);
        offset += piece;
    }
}

void RtpPacketizer::packAac(Track& track, const uint8_t* frame, int length, uint32_t timestamp, const Sink& sink) {
    if (length <= 0 || length > 0x1FFF) return;  // the AU header's 13-bit size
    uint8_t packet[kMaxPacketBytes];
    // Each packet leaves 1484 bytes for the frame after the RTP header and the AU section. The AU
    // header repeats the whole frame's size: for a 1000-byte frame it writes 1000 >> 5 = 31 and
    // (1000 & 31) << 3 = 64, a 13-bit size followed by a 3-bit index of 0.
    const int room = kMaxPacketBytes - kHeaderBytes - kAuSectionBytes;
    int offset = 0;
    while (offset < length) {
        const int piece = std::min(room, length - offset);
        const bool last = offset + piece == length;
        writeHeader(track, kAacType, last, timestamp, packet);
        uint8_t* section = packet + kHeaderBytes;
        section[0] = 0x00;
        section[1] = 0x10;  // 16 bits of AU headers
        section[2] = static_cast<uint8_t>(length >> 5);
        section[3] = static_cast<uint8_t>((length & 0x1F) << 3);
        std::memcpy(section + kAuSectionBytes, frame + offset, static_cast<size_t>(piece));
        count(track, kAuSectionBytes + piece);
        sink(packet, kHeaderBytes + kAuSectionBytes + piece);
        offset += piece;
    }
}

void RtpPacketizer::packMp3(Track& track, const uint8_t* frame, int length, uint32_t timestamp, const Sink& sink) {
    if (length <= 0) return;
    uint8_t packet[kMaxPacketBytes];
    // The MPEG audio header is two zero bytes and the 16-bit offset of this piece within the
    // frame; the marker goes only on the last piece.
    const int room = kMaxPacketBytes - kHeaderBytes - kMpegAudioHeaderBytes;
    int offset = 0;
    while (offset < length) {
        const int piece = std::min(room, length - offset);
        writeHeader(track, kMp3Type, offset + piece == length, timestamp, packet);
        uint8_t* header = packet + kHeaderBytes;
        header[0] = 0;
        header[1] = 0;
        header[2] = static_cast<uint8_t>(offset >> 8);
        header[3] = static_cast<uint8_t>(offset);
        std::memcpy(header + kMpegAudioHeaderBytes, frame + offset, static_cast<size_t>(piece));
        count(track, kMpegAudioHeaderBytes + piece);
        sink(packet, kHeaderBytes + kMpegAudioHeaderBytes + piece);
        offset += piece;
    }
}

void RtpPacketizer::packPcmu(Track& track, const uint8_t* samples, int length, uint32_t timestamp, const Sink& sink) {
    uint8_t packet[kMaxPacketBytes];
    // No marker is ever set, and a zero or negative length sends nothing because the loop never
    // runs. 2000 samples at timestamp t go out as 1488 samples at t and 512 at t + 1488.
    const int room = kMaxPacketBytes - kHeaderBytes;
    int offset = 0;
    while (offset < length) {
        const int piece = std::min(room, length - offset);
        // One byte per sample at 8000 Hz: the timestamp moves on with the samples.
        writeHeader(track, kPcmuType, false, timestamp + static_cast<uint32_t>(offset), packet);
        std::memcpy(packet + kHeaderBytes, samples + offset, static_cast<size_t>(piece));
        count(track, piece);
        sink(packet, kHeaderBytes + piece);
        offset += piece;
    }
}
