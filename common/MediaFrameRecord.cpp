/*
 * Writes and reads the media-frame record framing, and reads the parts of FLV tag bodies the
 * programs need. Writers append big-endian headers through appendMediaFrameRecordHeader.
 * MediaFrameRecordReader keeps received bytes in pending_ and hands out whole records from
 * consumed_ on, compacting the buffer only when more bytes arrive. The AVC helpers read and write
 * the five-byte body header and pull the first parameter sets out of a sequence header, checking
 * each length against the body before reading.
 */
#include "common/MediaFrameRecord.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr uint8_t kAvcCodecId = 7;

uint32_t readU32(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

uint32_t readU16(const uint8_t* bytes) { return (uint32_t{bytes[0]} << 8) | bytes[1]; }

void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

void appendMediaFrameRecordHeader(std::vector<uint8_t>& out, uint32_t timestamp, uint8_t type, uint32_t bodyLength) {
    appendU32(out, timestamp);
    out.push_back(type);
    appendU32(out, bodyLength);
}

void appendMediaFrameRecord(std::vector<uint8_t>& out, uint32_t timestamp, uint8_t type, const uint8_t* body,
                            size_t length) {
    appendMediaFrameRecordHeader(out, timestamp, type, static_cast<uint32_t>(length));
    out.insert(out.end(), body, body + length);
}

void appendSourceFailureRecord(std::vector<uint8_t>& out, const std::string& reason, uint8_t type) {
    appendMediaFrameRecord(out, 0, type, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
}

std::string sourceFailureReason(const MediaFrameRecord& record) {
    if (record.body.empty()) return "no reason given";
    // The cut is made before the replacement, so a long reason keeps its first 200 bytes.
    const size_t length = std::min(record.body.size(), kMaxSourceFailureReasonBytes);
    std::string reason(record.body.begin(), record.body.begin() + static_cast<std::ptrdiff_t>(length));
    for (char& c : reason) {
        // Whether char is signed or not, bytes above 0x7E fail one of the two tests, the signed
        // ones by being negative.
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return reason;
}

bool readMediaFrameBodyLength(const uint8_t lengthBytes[4], uint32_t& length) {
    length = readU32(lengthBytes);
    return length <= kMaxMediaFrameBodyBytes;
}

void MediaFrameRecordReader::feed(const uint8_t* bytes, size_t length) {
    // Once refused, bytes are thrown away and the buffer stays empty.
    if (refused_ || length == 0) return;
    // Handed-out bytes are dropped before the buffer grows, so it holds at most one record and a read.
    if (consumed_ > 0) {
        // next() copies each body out, so no handed-out record points into the bytes erased here.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    pending_.insert(pending_.end(), bytes, bytes + length);
}

MediaFrameRecordReader::Result MediaFrameRecordReader::next(MediaFrameRecord& record) {
    if (refused_) return Result::Refused;
    const size_t available = pending_.size() - consumed_;
    // A header is 9 bytes: timestamp in bytes 0-3, type in byte 4, body length in bytes 5-8.
    if (available < static_cast<size_t>(kMediaFrameRecordHeaderBytes)) return Result::NeedMore;
    const uint8_t* header = pending_.data() + consumed_;
    uint32_t length = 0;
    if (!readMediaFrameBodyLength(header + 5, length)) {
        refused_ = true;
        // The buffer is freed at once; every later next() returns Refused without looking at
        // bytes.
        pending_.clear();
        consumed_ = 0;
        return Result::Refused;
    }
    // Nothing is consumed for a partial body, so the same header is read again after the next
    // feed().
    if (available - kMediaFrameRecordHeaderBytes < length) return Result::NeedMore;
    // Read unsigned, then stored signed: timestamps from 2^31 up become negative.
    record.timestamp = static_cast<int32_t>(readU32(header));
    record.type = header[4];
    const uint8_t* body = header + kMediaFrameRecordHeaderBytes;
    record.body.assign(body, body + length);
    consumed_ += kMediaFrameRecordHeaderBytes + length;
    return Result::Record;
}

bool isAvcBody(const std::vector<uint8_t>& body) { return !body.empty() && (body[0] & 0x0F) == kAvcCodecId; }

int avcPacketType(const std::vector<uint8_t>& body) {
    return body.size() < kAvcBodyHeaderBytes ? -1 : body[1];
}

bool isCodecHeaderRecord(const MediaFrameRecord& record) {
    constexpr int kAacSoundFormat = 10;
    const std::vector<uint8_t>& body = record.body;
    // Byte 1 is 0 both for an AVC sequence header and for an AAC configuration; audio is told by
    // the sound format in the high four bits.
    if (body.size() < 2 || body[1] != 0) return false;  // packet type 0: the codec header
    if (record.type == kMediaFrameVideo) return isAvcBody(body);
    return record.type == kMediaFrameAudio && (body[0] >> 4) == kAacSoundFormat;
}

int32_t avcCompositionTime(const std::vector<uint8_t>& body) { return avcCompositionTime(body.data(), body.size()); }

int32_t avcCompositionTime(const uint8_t* body, size_t size) {
    if (size < kAvcBodyHeaderBytes) return 0;
    // Sign extension of 24 bits. Example: FF FF FE reads as 0xFFFFFE, which has the sign bit,
    // giving -2.
    const int32_t unsignedValue = (body[2] << 16) | (body[3] << 8) | body[4];
    return (unsignedValue & 0x800000) != 0 ? unsignedValue - 0x1000000 : unsignedValue;
}

void storeAvcCompositionTime(uint8_t* body, int32_t compositionMs) {
    // Example: 9,000,000 is clamped to 8,388,607. -2 is stored as FF FF FE after the mask.
    const int32_t clamped = std::max(-0x800000, std::min(0x7FFFFF, compositionMs));
    const auto bits = static_cast<uint32_t>(clamped) & 0xFFFFFF;
    body[2] = static_cast<uint8_t>(bits >> 16);
    body[3] = static_cast<uint8_t>(bits >> 8);
    body[4] = static_cast<uint8_t>(bits);
}

void appendAvcFrameBodyHeader(std::vector<uint8_t>& out, bool keyFrame, int32_t compositionMs) {
    const size_t at = out.size();
    // High four bits are the frame type (1 key frame, 2 inter frame), the low four are codec id 7;
    // 0x01 is packet type 1, then three zero bytes for the time.
    out.insert(out.end(), {static_cast<uint8_t>(keyFrame ? 0x17 : 0x27), 0x01, 0, 0, 0});
    // The position is kept as an index, since insert may move the vector's storage.
    storeAvcCompositionTime(out.data() + at, compositionMs);
}

bool readAvcSequenceHeader(const std::vector<uint8_t>& body, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
    // version, profile, compatibility, level, NAL length size; then the SPS count (low five bits) and
    // the sets, each behind a 16-bit length; then the PPS count and its sets.
    size_t offset = kAvcBodyHeaderBytes + 5;
    auto firstSet = [&](uint8_t countMask, std::vector<uint8_t>& first) {
        // offset never passes body.size(), since each length is checked against the bytes left, so
        // the subtractions below cannot wrap.
        if (offset >= body.size()) return false;
        const int count = body[offset++] & countMask;
        size_t firstStart = 0;
        size_t firstLength = 0;
        for (int i = 0; i < count; ++i) {
            if (body.size() - offset < 2) return false;
            const size_t length = readU16(body.data() + offset);
            offset += 2;
            if (length > body.size() - offset) return false;
            if (i == 0) {
                firstStart = offset;
                firstLength = length;
            }
            offset += length;
        }
        // Covers both a count of zero and a first set of length zero.
        if (firstLength == 0) return false;
        first.assign(body.begin() + static_cast<std::ptrdiff_t>(firstStart),
                     body.begin() + static_cast<std::ptrdiff_t>(firstStart + firstLength));
        return true;
    };
    std::vector<uint8_t> firstSps;
    std::vector<uint8_t> firstPps;
    // The SPS count uses five bits, the PPS count the whole byte. Both are read into locals so
    // `sps` and `pps` change only when both succeed.
    if (!firstSet(0x1F, firstSps) || !firstSet(0xFF, firstPps)) return false;
    sps = std::move(firstSps);
    pps = std::move(firstPps);
    return true;
}
