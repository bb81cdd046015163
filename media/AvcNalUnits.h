#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The NAL units of an FLV AVC frame body, and the H.264 parameter sets a stream gives in band.
//
// A frame's NAL units come in one of three layouts: behind big-endian lengths of the size the stream's
// AVCDecoderConfigurationRecord names (what the format asks for); behind Annex-B start codes, as an
// encoder that publishes without a global header sends them (ffmpeg's FLV output with a tee or a copied
// camera stream: its sequence header then holds no record at all, and the SPS and PPS travel in the key
// frames); or behind lengths whose units hold start-code-separated units again. The reader tells the
// layouts apart by the lengths: a walk that ends exactly at the body's end is length-prefixed; one that
// overruns it from a body that starts with a start code is Annex-B.
class AvcNalUnits {
public:
    // `units`: the bytes after the 5-byte body header (not owned; read while the reader is used).
    // `lengthSize`: the NAL length size of the stream's record (1, 2 or 4), 4 when it gave none.
    AvcNalUnits(const uint8_t* units, size_t length, int lengthSize = 4);

    // The next NAL unit, without its length or start code; false after the last one.
    bool next(const uint8_t*& unit, size_t& length);
    // Whether a length overran the body: the units after it were not given.
    bool damaged() const { return damaged_; }

private:
    bool nextLengthPrefixed(const uint8_t*& unit, size_t& length);
    // The next unit of the Annex-B span being split; false when it has no more.
    bool nextInSpan(const uint8_t*& unit, size_t& length);
    void beginSpan(const uint8_t* span, size_t length);

    const uint8_t* bytes_;
    size_t length_;
    int lengthSize_;
    size_t at_ = 0;
    bool damaged_ = false;
    // The Annex-B bytes being split: the whole body, or one length-prefixed unit that holds start codes.
    const uint8_t* span_ = nullptr;
    size_t spanLength_ = 0;
    size_t spanAt_ = 0;
};

namespace avc {

constexpr uint8_t kCodecId = 7;        // the low half of an FLV video body's first byte
constexpr uint8_t kPacketNalUnits = 1;  // the second byte of a frame (0: a sequence header)
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr size_t kBodyHeaderBytes = 5;  // frame type and codec, packet type, composition time

// One SPS and one PPS, NAL units without start code or length.
struct ParameterSets {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};

// The first SPS and PPS among the NAL units of an FLV AVC frame body (packet type 1, any layout).
// False, with `sets` as they were, for another body, a frame that lacks either, or an SPS too short to
// name a profile.
[[nodiscard]] bool inBandParameterSets(const uint8_t* body, size_t size, ParameterSets& sets, int lengthSize = 4);

// Whether an FLV AVC sequence header body (packet type 0) carries an SPS and a PPS. Encoders that send
// their parameter sets in band send one with an empty or cut record.
[[nodiscard]] bool sequenceHeaderHasParameterSets(const uint8_t* body, size_t size);

// The AVCDecoderConfigurationRecord of one SPS and one PPS, with 4-byte NAL unit lengths.
std::vector<uint8_t> decoderConfigurationRecord(const ParameterSets& sets);
// The FLV body of the AVC sequence header (key frame, packet type 0, no composition time) of that record.
std::vector<uint8_t> sequenceHeaderBody(const ParameterSets& sets);

}  // namespace avc
