#pragma once

#include <array>
#include <cstdint>
#include <vector>

// The 7- or 9-byte ADTS header in front of an AAC frame (ISO/IEC 13818-7), and the two-byte
// AudioSpecificConfig of ISO/IEC 14496-3 that describes the same stream.

// Reads one ADTS header with the media library's parser (AACAudio::parseFrameHeader); returns the
// frame's payload length (frame length minus the header of 7 bytes, or 9 with a CRC), or 0 for a header
// it does not take: fewer than 7 bytes, a sampling index above 12, channel configuration 0, a frame
// length of 0 or shorter than its header, or more than one raw data block (the last also prints
// "Multiple blocks per frame in ADTS not supported"). When `audioConfig` is empty and the header is
// taken, it receives the two-byte AudioSpecificConfig of the header.
int parseAdtsHeader(const uint8_t* bytes, int length, std::vector<uint8_t>& audioConfig);

// The header length (7, or 9 with a CRC) when `bytes` is one whole ADTS frame: the sync word, and a frame
// length equal to `length`. 0 otherwise: a raw AAC frame, whatever its first bytes happen to be.
int adtsHeaderLength(const uint8_t* bytes, int length);

// The 7-byte header (no CRC) of an ADTS frame with `payloadLength` bytes of raw AAC, made from an
// AudioSpecificConfig; false when the configuration is shorter than two bytes or its values do not fit
// an ADTS header (object type 1 to 4, sampling index 0 to 12, a frame of at most 8191 bytes).
[[nodiscard]] bool makeAdtsHeader(const std::vector<uint8_t>& audioConfig, int payloadLength,
                                  std::array<uint8_t, 7>& header);
