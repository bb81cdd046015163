#include "media/AvcNalUnits.h"

#include "common/MediaFrameRecord.h"

namespace {

uint32_t readLength(const uint8_t* at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

// A NAL unit header: the forbidden bit clear and a type other than 0 (unspecified).
bool isNalHeader(uint8_t byte) { return (byte & 0x80) == 0 && (byte & 0x1F) != 0; }

// A start code and a NAL unit header after it. The header keeps a 3-byte length of 256 to 511 bytes
// (00 00 01 xx) from passing for a start code.
bool startsWithStartCode(const uint8_t* bytes, size_t length) {
    if (length >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) return isNalHeader(bytes[3]);
    return length >= 5 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1 && isNalHeader(bytes[4]);
}

// The position of the next 00 00 01 at or after `from`, or `length`.
size_t findStartCode(const uint8_t* bytes, size_t length, size_t from) {
    for (size_t at = from; at + 3 <= length; ++at) {
        if (bytes[at + 2] > 1) {
            at += 2;  // none of the three bytes from here can begin a start code's 00 00
        } else if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) {
            return at;
        }
    }
    return length;
}

// Whether the lengths walk from the first unit to exactly the end of the bytes.
bool lengthsFit(const uint8_t* bytes, size_t length, int lengthSize) {
    size_t at = 0;
    while (at < length) {
        if (length - at < size_t(lengthSize)) return false;
        const size_t unit = readLength(bytes + at, lengthSize);
        at += size_t(lengthSize);
        if (unit > length - at) return false;
        at += unit;
    }
    return true;
}

void putLength16(std::vector<uint8_t>& out, size_t length) {
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
}

}  // namespace

AvcNalUnits::AvcNalUnits(const uint8_t* units, size_t length, int lengthSize)
    : bytes_(units), length_(length), lengthSize_(lengthSize == 1 || lengthSize == 2 ? lengthSize : 4) {
    if (length_ > 0 && !lengthsFit(bytes_, length_, lengthSize_) && startsWithStartCode(bytes_, length_)) {
        beginSpan(bytes_, length_);
        at_ = length_;  // the whole body is the span
    }
}

void AvcNalUnits::beginSpan(const uint8_t* span, size_t length) {
    span_ = span;
    spanLength_ = length;
    spanAt_ = 0;
}

bool AvcNalUnits::next(const uint8_t*& unit, size_t& length) {
    for (;;) {
        if (span_ != nullptr) {
            if (nextInSpan(unit, length)) return true;
            span_ = nullptr;
        }
        if (!nextLengthPrefixed(unit, length)) return false;
        if (!startsWithStartCode(unit, length)) return true;
        beginSpan(unit, length);
    }
}

bool AvcNalUnits::nextLengthPrefixed(const uint8_t*& unit, size_t& length) {
    while (at_ < length_) {
        const size_t left = length_ - at_;
        const size_t size = left < size_t(lengthSize_) ? 0 : readLength(bytes_ + at_, lengthSize_);
        if (left < size_t(lengthSize_) || size > left - size_t(lengthSize_)) {
            damaged_ = true;
            at_ = length_;
            return false;
        }
        at_ += size_t(lengthSize_);
        unit = bytes_ + at_;
        length = size;
        at_ += size;
        if (size > 0) return true;
    }
    return false;
}

bool AvcNalUnits::nextInSpan(const uint8_t*& unit, size_t& length) {
    while (spanAt_ < spanLength_) {
        const size_t code = findStartCode(span_, spanLength_, spanAt_);
        if (code == spanLength_) break;
        const size_t begin = code + 3;
        const size_t following = findStartCode(span_, spanLength_, begin);
        size_t end = following;
        // The zero of a 4-byte start code, and trailing zero bytes, belong to no unit.
        while (end > begin && span_[end - 1] == 0) --end;
        spanAt_ = following;
        if (end > begin) {
            unit = span_ + begin;
            length = end - begin;
            return true;
        }
    }
    spanAt_ = spanLength_;
    return false;
}

namespace avc {

bool inBandParameterSets(const uint8_t* body, size_t size, ParameterSets& sets, int lengthSize) {
    if (size <= kBodyHeaderBytes || (body[0] & 0x0F) != kCodecId || body[1] != kPacketNalUnits) return false;
    AvcNalUnits units(body + kBodyHeaderBytes, size - kBodyHeaderBytes, lengthSize);
    ParameterSets found;
    const uint8_t* unit = nullptr;
    size_t length = 0;
    while ((found.sps.empty() || found.pps.empty()) && units.next(unit, length)) {
        const int type = unit[0] & 0x1F;
        if (type == kNalSps && found.sps.empty()) found.sps.assign(unit, unit + length);
        if (type == kNalPps && found.pps.empty()) found.pps.assign(unit, unit + length);
    }
    // The record copies profile, compatibility and level from the SPS's first bytes after its header, and
    // gives each set a 16-bit length: a longer one (no encoder's) would make a record that lies.
    if (found.sps.size() < 4 || found.pps.empty() || found.sps.size() > 0xFFFF || found.pps.size() > 0xFFFF) {
        return false;
    }
    sets = std::move(found);
    return true;
}

bool sequenceHeaderHasParameterSets(const uint8_t* body, size_t size) {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    return readAvcSequenceHeader(std::vector<uint8_t>(body, body + size), sps, pps);
}

std::vector<uint8_t> decoderConfigurationRecord(const ParameterSets& sets) {
    // version 1, profile, compatibility and level of the SPS, 6 reserved bits and a NAL length size of 4,
    // 3 reserved bits and one SPS, its length and bytes, one PPS, its length and bytes.
    std::vector<uint8_t> record = {1, sets.sps[1], sets.sps[2], sets.sps[3], 0xFF, 0xE1};
    putLength16(record, sets.sps.size());
    record.insert(record.end(), sets.sps.begin(), sets.sps.end());
    record.push_back(1);
    putLength16(record, sets.pps.size());
    record.insert(record.end(), sets.pps.begin(), sets.pps.end());
    return record;
}

std::vector<uint8_t> sequenceHeaderBody(const ParameterSets& sets) {
    std::vector<uint8_t> body = {0x17, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> record = decoderConfigurationRecord(sets);
    body.insert(body.end(), record.begin(), record.end());
    return body;
}

}  // namespace avc
