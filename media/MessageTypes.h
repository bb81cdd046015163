#pragma once

#include <cstdint>

// The type numbers of the RTMP messages that the server tells apart. Audio, video and data are also the
// tag types of FLV files and the kinds of frame the transfer program sends and takes.
namespace MessageType {
constexpr uint8_t kChunkSize = 1;
constexpr uint8_t kAbort = 2;
constexpr uint8_t kAcknowledgement = 3;
constexpr uint8_t kUserControl = 4;
constexpr uint8_t kWindowSize = 5;
constexpr uint8_t kPeerBandwidth = 6;
constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
constexpr uint8_t kAmf3Command = 17;
constexpr uint8_t kData = 18;
constexpr uint8_t kCommand = 20;
constexpr uint8_t kAggregate = 22;
}  // namespace MessageType
