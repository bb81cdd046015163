#pragma once

#include "streams/MediaRecordHeader.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// The hourly time-shift files of a channel with `playback` on, the one definition of their format for
// the writer (ClientBroadcastStreamWithPlayback) and the reader (the play engine's time-shift seek).
//
// In the channel's data folder, then the local year, month, day and hour as nested folders (decimal,
// no leading zeros), the file "playback.dat": records of a MediaRecordHeader (kind 0 video, 1 audio;
// time in milliseconds since the start of the local hour; payload length) and the FLV tag body. Beside it
// "playback.dat.index": one 8-byte entry per video key frame, u32 position of the key frame's record in
// "playback.dat" and u32 its time, both little-endian.
namespace timeshift {

constexpr uint8_t kVideo = 0;
constexpr uint8_t kAudio = 1;
constexpr int kIndexEntryBytes = 8;
constexpr int64_t kHourMs = 3600000;
// A record longer than this is damage (a real audio or video frame is far smaller).
constexpr uint32_t kMaxPayloadBytes = 64u << 20;

// "<dataFolder>/<year>/<month>/<day>/<hour>" of a local time.
std::string hourFolder(const std::string& dataFolder, const std::tm& local);
// "<dataFolder>/<year>/<month>/<day>" of a local time.
std::string dayFolder(const std::string& dataFolder, const std::tm& local);
std::string dataFileIn(const std::string& hourFolder);
std::string indexFileOf(const std::string& dataFile);

// Milliseconds since the start of the local hour of a wall-clock time (minute, second, millisecond).
int64_t msIntoLocalHour(int64_t wallMs);
// Where a player of a time-shift channel is now on the hour timeline: the local minute and second of
// now, in milliseconds.
int64_t positionInLocalHour();

// The length of the leading complete records of a data file, or of the complete entries of an index
// file; -1 when the file cannot be opened.
[[nodiscard]] int64_t completeDataLength(const std::string& path);
[[nodiscard]] int64_t completeIndexLength(const std::string& path);

// One record: its header and payload bytes, ready to be appended.
std::vector<uint8_t> encodeRecord(uint8_t kind, uint32_t time, const uint8_t* payload, uint32_t length);
void encodeIndexEntry(uint32_t position, uint32_t time, uint8_t* out);

// The reader's side. Each reports a failure as a result, never by throwing.
enum class IndexSearch { kFound, kNoOffset, kNoTime };
// Reads index entries until the first whose time is greater than `afterMs`: kFound with its position;
// kNoOffset or kNoTime when the index ended while the position or the time field was read.
[[nodiscard]] IndexSearch findKeyFrameAfter(std::FILE* index, uint32_t afterMs, uint32_t* position);

// Reads the next record header: false when fewer than 9 bytes are left (`fieldsRead` then tells how many
// of the three fields were read whole).
[[nodiscard]] bool readRecordHeader(std::FILE* data, MediaRecordHeader* header, int fieldsRead[3]);

enum class PayloadRead { kRead, kTooLong, kShort };
// Reads the payload of the header just read. kTooLong, reading nothing, when the length is more than
// the file holds after the header (or more than kMaxPayloadBytes): a record being written, or damage;
// kShort when the payload could not be read whole.
[[nodiscard]] PayloadRead readRecordPayload(std::FILE* data, const MediaRecordHeader& header, std::vector<uint8_t>* payload);

}  // namespace timeshift
