#pragma once

#include <cstdint>
#include <vector>

class ClientBroadcastStream;

// What the RTP side needs to know of a stream before its first packet: which tracks it has, the H.264
// parameter sets (of the sequence header, or else of the stream's last key frame) and the audio's payload
// type, clock and channel count. Taken once, from the thread that describes or plays the stream, so that
// the senders never reach back into a stream that may go.
struct RtpMediaSetup {
    bool video = false;  // H.264 with its parameter sets
    bool audio = false;
    int audioPayloadType = 0;  // 97 AAC, 14 MP3, 0 G.711 mu-law
    int audioRate = 44100;     // the RTP clock of the audio
    int audioChannels = 2;
    int aacSampleIndex = 4;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<uint8_t> aacConfig;  // the AudioSpecificConfig of the AAC sequence header

    static RtpMediaSetup of(ClientBroadcastStream& stream);
};
