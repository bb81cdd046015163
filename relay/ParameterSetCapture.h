#pragma once

#include <cstdint>
#include <vector>

// Appends every SPS (NAL type 7) and PPS (type 8) of an H.264 Annex-B packet to `parameterSets`, each
// with the start code it had (3 or 4 bytes), in packet order. Other units are passed over; bytes before
// the first start code are skipped.
void captureParameterSets(const uint8_t* bytes, int length, std::vector<uint8_t>& parameterSets);
