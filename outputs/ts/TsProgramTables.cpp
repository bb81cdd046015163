/*
 * Serialises the PAT and PMT of the single program as PSI sections. patSection and pmtSection each
 * build a body, and finishSection adds the header and a CRC over the whole section. When any
 * stream is AAC, the PMT's program info gets an IOD descriptor holding an MPEG-4 initial object
 * descriptor with one ES descriptor per AAC stream. Each AAC entry also gets an SL descriptor
 * whose ES_ID is its PID, matching the ES_ID in its ES descriptor.
 */
#include "outputs/ts/TsProgramTables.h"

#include "outputs/ts/TsPackets.h"

namespace {

constexpr int kProgramNumber = 1;
constexpr uint8_t kIodDescriptorTag = 0x1D;
constexpr uint8_t kSlDescriptorTag = 0x1F;

void put16(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, static_cast<int>(value >> 16));
    put16(out, static_cast<int>(value & 0xFFFF));
}

// An MPEG-4 descriptor: its tag, its body's size in the 3-byte expandable form, the body.
std::vector<uint8_t> mpeg4Descriptor(uint8_t tag, const std::vector<uint8_t>& body) {
    // The size is written as three 7-bit groups, the first two with the continuation bit: a size
    // of 2 becomes 0x80 0x80 0x02.
    const size_t n = body.size();
    std::vector<uint8_t> out{tag, static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7F)),
                             static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7F)), static_cast<uint8_t>(n & 0x7F)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

std::vector<uint8_t> esDescriptor(const TsProgramStream& stream) {
    // The second byte holds streamType 5 shifted left by 2, upStream 0 and the reserved bit 1,
    // giving 0x15.
    std::vector<uint8_t> decoderConfig{0x40, (5 << 2) | 0x01};  // MPEG-4 audio; audio stream, reserved 1
    // bufferSizeDB is 24 bits: this byte and the two zero bytes after it.
    decoderConfig.push_back(0x10);                             // bufferSizeDB 0x100000
    put16(decoderConfig, 0x0000);
    put32(decoderConfig, 0x7FFFFFFF);  // maxBitrate
    put32(decoderConfig, 0);           // avgBitrate
    // The DecoderSpecificInfo (tag 0x05) is added only when the stream has a config.
    if (!stream.decoderConfig.empty()) append(decoderConfig, mpeg4Descriptor(0x05, stream.decoderConfig));
    std::vector<uint8_t> body;
    put16(body, stream.pid);  // ES_ID
    body.push_back(0x1F);     // no dependence, URL or OCR stream; priority 31
    append(body, mpeg4Descriptor(0x04, decoderConfig));
    // SLConfigDescriptor: predefined 1, then durationFlag and the zero fields up to the byte boundary.
    append(body, mpeg4Descriptor(0x06, {0x01, 0, 0, 0, 0, 0, 0, 0}));
    return mpeg4Descriptor(0x03, body);
}

// Only AAC streams get an ES descriptor in the IOD.
std::vector<uint8_t> initialObjectDescriptor(const std::vector<TsProgramStream>& streams) {
    // ObjectDescriptorID 1 (10 bits), URL_Flag 0, includeInlineProfileLevelFlag 0, reserved '1111'.
    std::vector<uint8_t> iod{0x00, 0x4F};
    // These five bytes are the IOD's five profile-level indications, in the order the IOD lays
    // them out.
    for (uint8_t level : {0xFF, 0xFF, 0xFE, 0xFE, 0xFF}) iod.push_back(level);
    for (const TsProgramStream& stream : streams) {
        if (stream.aac) append(iod, esDescriptor(stream));
    }
    // The IOD_descriptor of ISO/IEC 13818-1 puts the scope and label bytes before the MPEG-4
    // descriptor (tag 0x02).
    std::vector<uint8_t> out{0x11, 0x01};  // Scope_of_IOD_label, IOD_label
    append(out, mpeg4Descriptor(0x02, iod));
    return out;
}

std::vector<uint8_t> finishSection(uint8_t tableId, int extension, uint8_t version, const std::vector<uint8_t>& body) {
    // section_length counts the bytes after the length field: 5 header bytes, the body and the
    // 4-byte CRC. The PAT's 4-byte body gives 13, for 16 bytes in all.
    const size_t sectionLength = 5 + body.size() + 4;
    std::vector<uint8_t> out{tableId, static_cast<uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F)),
                             static_cast<uint8_t>(sectionLength & 0xFF)};
    put16(out, extension);
    // Two reserved one bits, a 5-bit version (masked to 0..31), then current_next_indicator set.
    out.push_back(static_cast<uint8_t>(0xC0 | ((version & 0x1F) << 1) | 0x01));
    out.push_back(0);  // section_number
    out.push_back(0);  // last_section_number
    append(out, body);
    // The CRC covers every byte before it, so a reader's CRC over the whole section comes out 0.
    put32(out, tspackets::crc32Mpeg2(out.data(), out.size()));
    return out;
}

}  // namespace

std::vector<uint8_t> patSection(uint16_t transportStreamId, uint8_t version) {
    std::vector<uint8_t> body;
    put16(body, kProgramNumber);
    // Program 1 maps to the PMT PID, with the three reserved bits set.
    put16(body, 0xE000 | tspackets::kPmtPid);
    return finishSection(0x00, transportStreamId, version, body);
}

std::vector<uint8_t> pmtSection(uint8_t version, int pcrPid, const std::vector<TsProgramStream>& streams) {
    bool anyAac = false;
    for (const TsProgramStream& stream : streams) anyAac = anyAac || stream.aac;
    std::vector<uint8_t> programInfo;
    if (anyAac) {
        const std::vector<uint8_t> iod = initialObjectDescriptor(streams);
        // The descriptor's length field is a single byte.
        programInfo = {kIodDescriptorTag, static_cast<uint8_t>(iod.size())};
        append(programInfo, iod);
    }
    std::vector<uint8_t> body;
    put16(body, 0xE000 | (pcrPid & 0x1FFF));
    // program_info_length, with four reserved one bits.
    put16(body, 0xF000 | static_cast<int>(programInfo.size()));
    append(body, programInfo);
    for (const TsProgramStream& stream : streams) {
        body.push_back(stream.streamType);
        put16(body, 0xE000 | stream.pid);
        if (stream.aac) {
            // An ES_info_length of 4 covers the SL descriptor: its tag, its length 2 and the
            // 16-bit ES_ID.
            put16(body, 0xF000 | 4);
            append(body, {kSlDescriptorTag, 2});
            put16(body, stream.pid);
        } else {
            put16(body, 0xF000);
        }
    }
    return finishSection(0x02, kProgramNumber, version, body);
}
