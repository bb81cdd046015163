#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The record of the media-frame channel between the media server and the transfer program, the same in
// both directions: a 32-bit timestamp in milliseconds, a type byte (1 video, 0 audio; readers skip any
// other type), a 32-bit body length and the body, an FLV tag body (VIDEODATA or AUDIODATA). All integers
// are big-endian; records follow each other with no other framing until one side closes.
//
// Two more types go from the transfer program to the server only, on a pull job, each as its last record
// before it closes the connection, with timestamp 0 and the reason in words as its body: type 16 when its
// source could not be opened or ended the job ("connection refused"), so that the server can answer the
// players waiting for that source and say why at once; type 17 when the transfer program itself ends the
// job because it stops ("the transfer program stops: SIGTERM"), so that the server says that instead of
// blaming the source or an unexplained end.
//
// The bodies come from another process: a length above kMaxMediaFrameBodyBytes, NAL unit lengths that run
// past their body and sequence headers shorter than the parameter sets they announce are refused, and the
// reader of a refused record closes that connection.

constexpr int kMediaFrameRecordHeaderBytes = 9;
constexpr uint32_t kMaxMediaFrameBodyBytes = 16u * 1024 * 1024;
constexpr uint8_t kMediaFrameAudio = 0;
constexpr uint8_t kMediaFrameVideo = 1;
constexpr uint8_t kMediaFrameSourceFailed = 16;
constexpr uint8_t kMediaFrameProgramStops = 17;
// The longest reason a reader of a source-failure record keeps; the rest is cut off.
constexpr size_t kMaxSourceFailureReasonBytes = 200;
// The bytes of an AVC body before its NAL units: frame type and codec, packet type, composition time.
constexpr size_t kAvcBodyHeaderBytes = 5;

struct MediaFrameRecord {
    int32_t timestamp = 0;
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

// Appends the 9 header bytes of a record whose body of `bodyLength` bytes the caller appends next.
void appendMediaFrameRecordHeader(std::vector<uint8_t>& out, uint32_t timestamp, uint8_t type, uint32_t bodyLength);
// Appends a whole record: header and body.
void appendMediaFrameRecord(std::vector<uint8_t>& out, uint32_t timestamp, uint8_t type, const uint8_t* body,
                            size_t length);

// Appends a source-failure record (or, with `type` kMediaFrameProgramStops, a stop record) that carries
// `reason`.
void appendSourceFailureRecord(std::vector<uint8_t>& out, const std::string& reason,
                               uint8_t type = kMediaFrameSourceFailed);
// The reason a source-failure or stop record carries, fit for a log line: at most
// kMaxSourceFailureReasonBytes, each byte that is not printable ASCII as '?', and "no reason given" for an
// empty body.
std::string sourceFailureReason(const MediaFrameRecord& record);

// The body length in the last four bytes of a record header; false when it is above the limit (a peer's
// negative length reads as one).
[[nodiscard]] bool readMediaFrameBodyLength(const uint8_t lengthBytes[4], uint32_t& length);

// Cuts records out of the bytes of one connection, in the order they arrive. One thread uses an object.
class MediaFrameRecordReader {
public:
    enum class Result { NeedMore, Record, Refused };

    // Adds received bytes.
    void feed(const uint8_t* bytes, size_t length);
    // The next whole record into `record`; Refused (for good) once a length above the limit was read.
    Result next(MediaFrameRecord& record);

private:
    std::vector<uint8_t> pending_;
    size_t consumed_ = 0;  // bytes of pending_ already handed out
    bool refused_ = false;
};

// AVC bodies of video records (codec id 7 in the low four bits of the first byte).
bool isAvcBody(const std::vector<uint8_t>& body);
// The AVC packet type (0 sequence header, 1 frame), or -1 for a body shorter than 5 bytes.
int avcPacketType(const std::vector<uint8_t>& body);

// Whether the record carries a codec header (an AVC sequence header, an AAC decoder configuration)
// rather than a frame. The transfer program sends the header of each track of its source before the
// first frame of any track, so the first frame tells the receiver that it knows every track.
bool isCodecHeaderRecord(const MediaFrameRecord& record);

// The composition time of an AVC body: the signed 24-bit milliseconds from its decoding to its presentation
// time in bytes 2-4 (non-zero for frames that B-frames come before), or 0 for a body shorter than 5 bytes.
int32_t avcCompositionTime(const std::vector<uint8_t>& body);
int32_t avcCompositionTime(const uint8_t* body, size_t size);
// Writes the composition time into bytes 2-4 of a body of 5 bytes or more, held within the 24-bit range.
void storeAvcCompositionTime(uint8_t* body, int32_t compositionMs);
// Appends the five header bytes of an AVC frame body: frame type and codec id, packet type 1 (NAL units),
// and the composition time (clamped to what 24 signed bits hold).
void appendAvcFrameBodyHeader(std::vector<uint8_t>& out, bool keyFrame, int32_t compositionMs);

// The first SPS and the first PPS of an AVC sequence header body (an AVCDecoderConfigurationRecord from
// offset 5). False, with `sps` and `pps` as they were, when the record is shorter than the counts and
// lengths it states or either first set is missing or empty.
[[nodiscard]] bool readAvcSequenceHeader(const std::vector<uint8_t>& body, std::vector<uint8_t>& sps,
                                         std::vector<uint8_t>& pps);
