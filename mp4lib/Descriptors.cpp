/*
 * Builds and parses the MPEG-4 systems descriptors that sit inside the avcC, esds and iods box
 * bodies. Builders write inside out: a child's bytes are collected first, because each parent
 * descriptor header carries its payload length. Parsers walk a ByteCursor and open a separate
 * cursor over each found payload, so a child never reads past its parent. Every parse returns
 * false on a short or inconsistent record and never throws.
 */
#include "mp4lib/Descriptors.h"

namespace mp4lib {

namespace {

// MPEG-4 systems descriptor tags.
constexpr uint8_t kInitialObjectDescriptorTag = 0x10;
constexpr uint8_t kEsIdIncTag = 0x0E;
constexpr uint8_t kEsDescriptorTag = 0x03;
constexpr uint8_t kDecoderConfigTag = 0x04;
constexpr uint8_t kDecoderSpecificInfoTag = 0x05;
constexpr uint8_t kSlConfigTag = 0x06;
constexpr uint8_t kAudioStreamType = 0x05;
constexpr size_t kMaxDescriptorLength = (1u << 28) - 1;  // four 7-bit length bytes

// A descriptor: tag, its length in the expandable form (7 bits a byte, high bit: more follow), payload.
void putDescriptor(ByteVectorWriter& out, uint8_t tag, const ByteString& payload) {
    out.Put8(tag);
    // The length is written in the expandable form: one to four bytes, fewest first. For example,
    // a 200-byte payload takes two bytes, 0x81 (1 with its more-bit set) then 0x48 (72), because 1
    // × 128 + 72 = 200.
    size_t length = payload.size() & kMaxDescriptorLength;
    int lengthBytes = 1;
    while (lengthBytes < 4 && (length >> (7 * lengthBytes)) != 0) ++lengthBytes;
    for (int i = lengthBytes - 1; i >= 0; --i) out.Put8(uint8_t(((length >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
    out.PutBytes(payload.data(), payload.size());
}

// Reads a descriptor header; its payload must fit into what remains of `body`.
bool getDescriptor(ByteCursor& body, uint8_t* tag, size_t* length) {
    *tag = body.Get8();
    // The length is read back seven bits a byte and stops at the first byte whose high bit is
    // clear, or after four bytes. For example, 0x81 0x48 gives (1 << 7) | 0x48 = 200.
    size_t value = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t byte = body.Get8();
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) break;
    }
    *length = value;
    // Checking the length against what remains means findDescriptor's Take of that length cannot
    // fail.
    return body.ok() && value <= body.remaining();
}

// Finds the first descriptor with `tag` among those that fill `body`; `payload` then reads just it.
bool findDescriptor(ByteCursor& body, uint8_t wanted, ByteCursor* payload) {
    // A descriptor with another tag is stepped over whole by taking its length, so the search
    // moves from one sibling to the next. An empty body finds nothing.
    while (body.remaining() > 0) {
        uint8_t tag = 0;
        size_t length = 0;
        if (!getDescriptor(body, &tag, &length)) return false;
        const uint8_t* start = body.Take(length);
        if (tag == wanted) {
            *payload = ByteCursor(start, length);
            return true;
        }
    }
    return false;
}

}  // namespace

ByteString BuildAvcCBody(const AvcConfiguration& configuration) {
    ByteVectorWriter out;
    out.Put8(1);  // configurationVersion
    out.Put8(configuration.profile);
    out.Put8(configuration.profileCompatibility);
    out.Put8(configuration.level);
    // 0xFC | 3 is 0xFF.
    out.Put8(0xFC | 3);  // reserved bits, lengthSizeMinusOne: 4-byte NAL unit lengths
    // The low five bits carry the SPS count; each set then follows with a 16-bit length prefix.
    out.Put8(uint8_t(0xE0 | configuration.sequenceParameterSets.size()));
    for (const ByteString& set : configuration.sequenceParameterSets) {
        out.Put16(uint16_t(set.size()));
        out.PutBytes(set.data(), set.size());
    }
    out.Put8(uint8_t(configuration.pictureParameterSets.size()));
    for (const ByteString& set : configuration.pictureParameterSets) {
        out.Put16(uint16_t(set.size()));
        out.PutBytes(set.data(), set.size());
    }
    return out.take();
}

bool ParseAvcCBody(ByteCursor& body, AvcConfiguration* configuration) {
    if (body.Get8() != 1) return false;
    configuration->profile = body.Get8();
    configuration->profileCompatibility = body.Get8();
    configuration->level = body.Get8();
    body.Get8();  // lengthSizeMinusOne
    // Reading stops once the cursor fails, and a set cut short is not appended. The body.ok() that
    // follows reports any short read.
    auto readSets = [&body](int count, std::vector<ByteString>* sets) {
        for (int i = 0; i < count && body.ok(); ++i) {
            uint16_t length = body.Get16();
            const uint8_t* bytes = body.Take(length);
            if (bytes != nullptr) sets->emplace_back(bytes, bytes + length);
        }
    };
    // Only the low five bits hold the SPS count; the high three are reserved.
    readSets(body.Get8() & 0x1F, &configuration->sequenceParameterSets);
    readSets(body.Get8(), &configuration->pictureParameterSets);
    return body.ok();
}

ByteString BuildEsdsBody(const EsConfiguration& configuration) {
    // The DecoderConfigDescriptor is built first so that its length is known when the ES
    // descriptor wraps it.
    ByteVectorWriter decoderConfig;
    decoderConfig.Put8(configuration.objectTypeIndication);
    // (5 << 2) | 1 gives 0x15: audio stream type, upStream 0, reserved bit 1.
    decoderConfig.Put8(uint8_t((kAudioStreamType << 2) | 1));  // streamType, upStream 0, reserved 1
    // Sizes beyond 24 bits are clamped to the largest value that fits.
    decoderConfig.Put24(configuration.bufferSize > 0xFFFFFF ? 0xFFFFFF : configuration.bufferSize);
    decoderConfig.Put32(configuration.maxBitrate);
    decoderConfig.Put32(configuration.averageBitrate);
    putDescriptor(decoderConfig, kDecoderSpecificInfoTag, configuration.decoderSpecificInfo);

    ByteVectorWriter esDescriptor;
    esDescriptor.Put16(configuration.esId);
    esDescriptor.Put8(0);  // no stream dependence, URL or OCR stream
    putDescriptor(esDescriptor, kDecoderConfigTag, decoderConfig.bytes());
    putDescriptor(esDescriptor, kSlConfigTag, ByteString{2});  // predefined: MP4 file

    ByteVectorWriter out;
    out.PutVersionAndFlags(0, 0);
    putDescriptor(out, kEsDescriptorTag, esDescriptor.bytes());
    return out.take();
}

bool ParseEsdsDecoderSpecificInfo(ByteCursor& body, ByteString* info) {
    body.Skip(4);  // version and flags
    ByteCursor esDescriptor(nullptr, 0);
    if (!findDescriptor(body, kEsDescriptorTag, &esDescriptor)) return false;
    esDescriptor.Skip(2);  // ES_ID
    uint8_t flags = esDescriptor.Get8();
    // The optional fields are present according to the flag bits, and each must be skipped to
    // reach the nested descriptors. The URL field is a length byte followed by that many bytes.
    if (flags & 0x80) esDescriptor.Skip(2);                   // dependsOn_ES_ID
    if (flags & 0x40) esDescriptor.Skip(esDescriptor.Get8());  // URL
    if (flags & 0x20) esDescriptor.Skip(2);                   // OCR_ES_Id
    ByteCursor decoderConfig(nullptr, 0);
    if (!esDescriptor.ok() || !findDescriptor(esDescriptor, kDecoderConfigTag, &decoderConfig)) return false;
    // The 13 bytes are 1 + 1 + 3 + 4 + 4: object type, stream type byte, buffer size, max bitrate
    // and average bitrate.
    if (!decoderConfig.Skip(13)) return false;  // object type, stream type, buffer size, bit rates
    ByteCursor specificInfo(nullptr, 0);
    if (!findDescriptor(decoderConfig, kDecoderSpecificInfoTag, &specificInfo)) return false;
    size_t length = specificInfo.remaining();
    const uint8_t* bytes = specificInfo.Take(length);
    // An empty DecoderSpecificInfo counts as absent.
    if (length == 0) return false;
    info->assign(bytes, bytes + length);
    return true;
}

ByteString BuildIodsBody(uint8_t audioProfileLevel, uint8_t visualProfileLevel, const std::vector<uint32_t>& trackIds) {
    ByteVectorWriter descriptor;
    descriptor.Put16((1 << 6) | 0x0F);  // ObjectDescriptorID 1, no URL, no inline profiles, reserved bits
    descriptor.Put8(0xFF);              // OD profile level
    descriptor.Put8(0xFF);              // scene profile level
    descriptor.Put8(audioProfileLevel);
    descriptor.Put8(visualProfileLevel);
    descriptor.Put8(0xFF);  // graphics profile level
    // Each track becomes an ES_ID_Inc descriptor holding its 4-byte id. With two tracks, for
    // example, the payload is 7 + 2 × 6 = 19 bytes.
    for (uint32_t trackId : trackIds) {
        ByteVectorWriter reference;
        reference.Put32(trackId);
        putDescriptor(descriptor, kEsIdIncTag, reference.bytes());
    }
    ByteVectorWriter out;
    out.PutVersionAndFlags(0, 0);
    putDescriptor(out, kInitialObjectDescriptorTag, descriptor.bytes());
    return out.take();
}

}  // namespace mp4lib
