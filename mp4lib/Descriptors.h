#pragma once

#include "mp4lib/ByteOrder.h"

#include <cstdint>
#include <vector>

// The decoder configurations inside the sample entries and the movie's object descriptor: avcC (H.264),
// esds (MPEG-4 elementary stream descriptor) and iods, built for writing and parsed for reading.
namespace mp4lib {

// AVCDecoderConfigurationRecord. The library's samples always carry 4-byte NAL unit lengths.
struct AvcConfiguration {
    uint8_t profile = 0;
    uint8_t profileCompatibility = 0;
    uint8_t level = 0;
    std::vector<ByteString> sequenceParameterSets;  // NAL units without start code
    std::vector<ByteString> pictureParameterSets;
};

ByteString BuildAvcCBody(const AvcConfiguration& configuration);
// False when the record is cut short or not version 1.
bool ParseAvcCBody(ByteCursor& body, AvcConfiguration* configuration);

// The parts of an MPEG-4 audio elementary stream descriptor that the library writes.
struct EsConfiguration {
    uint16_t esId = 0;
    uint8_t objectTypeIndication = 0x40;  // MPEG-4 audio
    uint32_t bufferSize = 0;              // bytes, 24 bits
    uint32_t maxBitrate = 0;              // bits per second
    uint32_t averageBitrate = 0;
    ByteString decoderSpecificInfo;  // the AudioSpecificConfig
};

ByteString BuildEsdsBody(const EsConfiguration& configuration);
// The DecoderSpecificInfo of the stream's decoder configuration; false when the descriptor has none or
// a descriptor length runs past its parent.
bool ParseEsdsDecoderSpecificInfo(ByteCursor& body, ByteString* info);

// The initial object descriptor of the movie: profile levels (0xFF: none required) and the tracks.
ByteString BuildIodsBody(uint8_t audioProfileLevel, uint8_t visualProfileLevel, const std::vector<uint32_t>& trackIds);

}  // namespace mp4lib
