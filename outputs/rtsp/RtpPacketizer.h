#pragma once

#include <cstdint>
#include <functional>

// Turns media frames into RTP packets (version 2, no CSRC) of at most kMaxPacketBytes: H.264 NAL units
// as single NAL unit packets or FU-A fragments, AAC frames as AAC-hbr packets (one AU header each),
// MP3 frames with their 4-byte MPEG audio header and G.711 mu-law as they are. A frame too long for one
// packet is split: H.264 into FU-A fragments, AAC into fragments of one AU (every fragment carries the
// AU header with the whole size, the marker only on the last), MP3 with the fragment offset; PCMU in
// consecutive packets. Pure: packets go to the sink and are not kept.
class RtpPacketizer {
public:
    static constexpr int kMaxPacketBytes = 1500;
    static constexpr int kHeaderBytes = 12;
    static constexpr int kNalPayloadBytes = 1400;  // FU-A fragment size
    static constexpr uint8_t kH264Type = 96;
    static constexpr uint8_t kAacType = 97;
    static constexpr uint8_t kMp3Type = 14;
    static constexpr uint8_t kPcmuType = 0;

    using Sink = std::function<void(const uint8_t* packet, int length)>;

    // The sequence, the counts for the sender reports and the identity of one track.
    struct Track {
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        uint32_t packets = 0;
        uint32_t octets = 0;  // payload bytes
    };

    // One NAL unit (its header byte first). `endOfFrame` sets the marker on its last packet.
    static void packNalUnit(Track& track, const uint8_t* nal, int length, uint32_t timestamp, bool endOfFrame,
                            const Sink& sink);
    static void packAac(Track& track, const uint8_t* frame, int length, uint32_t timestamp, const Sink& sink);
    static void packMp3(Track& track, const uint8_t* frame, int length, uint32_t timestamp, const Sink& sink);
    static void packPcmu(Track& track, const uint8_t* samples, int length, uint32_t timestamp, const Sink& sink);

    // The 12-byte header into `out`; takes the track's next sequence number.
    static void writeHeader(Track& track, uint8_t payloadType, bool marker, uint32_t timestamp, uint8_t* out);
};
