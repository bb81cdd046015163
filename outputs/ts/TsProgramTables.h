#pragma once

#include <cstdint>
#include <vector>

// The Program Association Table and Program Map Table of the one program (number 1, PMT on PID 0x42)
// that the muxer writes, as complete PSI sections with their CRC. With AAC audio the PMT carries an
// MPEG-4 initial object descriptor and the AAC entry an SL descriptor naming its ES_ID (the PID).
struct TsProgramStream {
    int pid = 0;
    uint8_t streamType = 0;  // 0x1B H.264, 0x0F AAC in ADTS
    bool aac = false;
    std::vector<uint8_t> decoderConfig;  // AAC: the 2-byte AudioSpecificConfig
};

std::vector<uint8_t> patSection(uint16_t transportStreamId, uint8_t version);
std::vector<uint8_t> pmtSection(uint8_t version, int pcrPid, const std::vector<TsProgramStream>& streams);
