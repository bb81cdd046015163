#pragma once

#include "common/MP4SegmentNames.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The segment files of an MP4 recording. While a stream records, the recorder does not write the MP4
// itself but one numbered segment of three side files next to the target file (named as
// common/MP4SegmentNames.h says); a later conversion merges every segment into the target
// (MP4SegmentMerge).
//
// - "data": the samples back to back: H.264 access units with 4-byte NAL unit lengths, raw AAC frames.
// - "box": one text line per sample of the data file, in its order:
//     "v<key>size=<bytes>\ttime=<pts>\t<dts>\n"  (video; key 1 or 0, times in ms)
//     "a1size=<bytes>\ttime=1024\t1024\n"         (audio; 1024 samples of the track's rate)
// - "conf": records of a 4-byte big-endian length L (tag and payload), a 4-byte tag and L - 4 payload
//   bytes: "sps=" and "pps=" (start code 00 00 00 01 and the NAL unit), "aac=" (AudioSpecificConfig),
//   and "gap=" in a segment that the recording went on in after the disk refused a write to the one
//   before it: 8 bytes, big-endian, the distance in ms on the publisher's clock from the last sample
//   of the segment before to this segment's first sample, of the same kind (a video key frame where
//   the stream has video, an audio frame where it has none), so that its times go on from that
//   segment's past the stretch that was lost. A record of another length (an older one-byte form)
//   keeps no distance: the segment is joined as an appended one is.
//
// The functions here touch only the file system; any thread may call them.

// Segments whose data file holds no more than this are left over from a recording that wrote nothing.
constexpr int64_t kEmptySegmentBytes = 24;
// A box line's sample is taken only up to this size; a larger one is damage, not a frame.
constexpr uint32_t kMaxSegmentSampleBytes = 64u << 20;

// One more than the highest segment number on disk for the target; 1 when there is none.
int nextSegmentNumber(const std::string& target);
// The target's segment numbers in ascending order. A segment whose data file has kEmptySegmentBytes or
// fewer is deleted (all three files) and left out.
std::vector<int> listSegments(const std::string& target);
void deleteSegment(const std::string& target, int number);

// One line of a box file.
struct MP4BoxLine {
    bool video = false;
    bool sync = false;
    uint32_t size = 0;
    int64_t first = 0;   // video: presentation time; audio: the sample's duration
    int64_t second = 0;  // video: decoding time; audio: the sample's duration
};

std::string formatVideoBoxLine(bool key, uint32_t size, int64_t presentationTime, int64_t decodingTime);
std::string formatAudioBoxLine(uint32_t size);
// Reads the next line; false at the end of the file and at a line that is torn (no newline, as a killed
// recorder leaves it), malformed, of a size outside 1..kMaxSegmentSampleBytes, or with times no stream
// gives.
[[nodiscard]] bool readBoxLine(FILE* box, MP4BoxLine* line);

// The decoder configurations of a segment, parameter sets without start code.
struct MP4DecoderConfig {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<uint8_t> audioConfig;  // AudioSpecificConfig
    bool hasVideo() const { return sps.size() >= 4 && !pps.empty(); }
    bool hasAudio() const { return audioConfig.size() >= 2; }
};

// One record of a conf file: "sps=", "pps=" or "aac=" with its payload as stored.
std::vector<uint8_t> confRecord(const char tag[4], const uint8_t* payload, size_t length);
// Fills what `config` does not hold yet from the first record of each tag in the conf file; records of
// other tags are skipped, and a record that does not fit the file ends the reading. A file that does not
// open leaves `config` as it was.
void readConf(const std::string& path, MP4DecoderConfig* config);
// The "gap=" record with its distance, and the distance of the conf file's record: nothing without
// one, or for one whose distance is negative or past what a stream's times give.
inline constexpr char kContinuationTag[4] = {'g', 'a', 'p', '='};
std::vector<uint8_t> continuationRecord(int64_t distanceMs);
std::optional<int64_t> gapDistance(const std::string& confPath);
