#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The delayed-live buffer file: records one after another up to the end of the file, no header. One
// record: type (1 byte: 1 video, 2 audio; readers take anything but 1 as audio), timestamp (4 bytes,
// little-endian), payload length n (4 bytes, little-endian), then the n bytes of the FLV tag body.
namespace delaybuffer {

const int kVideo = 1;
const int kAudio = 2;
// A record longer than this is damage (a real audio or video frame is far smaller).
const uint32_t kMaxPayloadBytes = 64u << 20;

struct Record {
    int type = 0;
    int32_t timestamp = 0;
    std::vector<uint8_t> payload;
};

// Appends one record; false when a write fails.
bool writeRecord(FILE* file, int type, int32_t timestamp, const uint8_t* payload, int length);
// Reads the next record; false at the end of the file or for a record cut short or too long.
bool readRecord(FILE* file, Record* record);

}  // namespace delaybuffer
