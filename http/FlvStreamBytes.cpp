#include "http/FlvStreamBytes.h"

#include <cstring>
#include <fstream>
#include <memory>

#include "common/AtomicFileWrite.h"
#include "common/Log.h"
#include "common/PathJoin.h"
#include "files/FLVReader.h"
#include "files/FlvFormat.h"
#include "media/MessageTypes.h"
#include "media/Tag.h"
#include "netlib/IoBuffer.h"

namespace {

std::string bodyText(const Tag& tag) {
    const IoBuffer* body = tag.getBody();
    if (body == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(body->array()), static_cast<size_t>(body->limit()));
}

void publish(const std::string& path, const std::string& bytes) {
    if (!writeFileAtomically(path, bytes, 0644)) logError("write file error %s", path.c_str());
}

}  // namespace

void putFlvStreamHeader(IoBuffer& out, uint8_t trackFlags) {
    // Signature, version 1, track flags, header length 9 (big-endian), then the zero previous-tag
    // size that comes before the first tag.
    const uint8_t header[13] = {'F', 'L', 'V', 1, trackFlags, 0, 0, 0, 9, 0, 0, 0, 0};
    out.putBytes(header, sizeof(header));
}

// The body size takes 24 bits. The timestamp's low 24 bits come big-endian and its top byte last,
// so 0x01020304 is written 02 03 04 01.
void writeFlvTagHeader(uint8_t* out, int type, uint32_t timestamp, int size) {
    const uint8_t header[FlvFormat::kTagHeaderSize] = {
        static_cast<uint8_t>(type),
        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
        static_cast<uint8_t>(timestamp >> 16), static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
        static_cast<uint8_t>(timestamp >> 24),
        0, 0, 0,  // stream id
    };
    std::memcpy(out, header, sizeof(header));
}

void putFlvTag(IoBuffer& out, int type, uint32_t timestamp, const uint8_t* body, int size) {
    uint8_t header[FlvFormat::kTagHeaderSize];
    writeFlvTagHeader(header, type, timestamp, size);
    out.putBytes(header, sizeof(header));
    if (size > 0) out.putBytes(body, size);
    // The previous-tag size counts the header and the body, and it is written even for an empty
    // body.
    out.putInt(size + FlvFormat::kTagHeaderSize);
}

// Video codec id is the low nibble of the first body byte and audio sound format the high nibble;
// an empty body matches neither.
bool isAvcVideoTag(const uint8_t* body, int size) { return size > 0 && (body[0] & 0x0F) == FlvFormat::kAvcCodecId; }

bool isAacAudioTag(const uint8_t* body, int size) { return size > 0 && (body[0] >> 4) == FlvFormat::kAacSoundFormat; }

void deriveFlvDecoderSideFiles(const std::string& flvPath) {
    const std::string videoPath = flvPath + ".dec";
    // Only ".dec" marks the work as done, so ".adc" is never derived again once ".dec" exists.
    if (pathExists(videoPath)) return;
    FLVReader reader(flvPath, true, true);
    bool videoDecided = false;
    bool audioDecided = false;
    // Ends when both are decided or the tags run out. AAC audio without a sequence header leaves
    // no ".adc".
    while (!videoDecided || !audioDecided) {
        std::unique_ptr<Tag> tag(reader.readTag());
        if (!tag) break;
        const std::string body = bodyText(*tag);
        const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
        const int size = static_cast<int>(body.size());
        if (tag->getDataType() == MessageType::kVideo && !videoDecided) {
            // Another codec leaves the file empty: the file says the decision was made.
            publish(videoPath, isAvcVideoTag(bytes, size) ? body : std::string());
            videoDecided = true;
        } else if (tag->getDataType() == MessageType::kAudio && !audioDecided) {
            if (!isAacAudioTag(bytes, size)) {
                audioDecided = true;
            } else if (size >= 2 && bytes[1] == 0) {
                publish(flvPath + ".adc", body);
                audioDecided = true;
            }
        }
    }
}

namespace {

// The bytes of a configuration side file; "" when it cannot be read (logged when `missingIsError`).
std::string readConfigSideFile(const std::string& path, bool missingIsError) {
    // Opened at the end, so tellg gives the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        if (missingIsError) logError("read file error %s", path.c_str());
        return std::string();
    }
    // A tag body holds at most kMaxBodySize bytes; a larger file is no decoder configuration.
    const std::streamoff size = in.tellg();
    if (size < 0 || size > FlvFormat::kMaxBodySize) {
        logError("decoder configuration %s cannot be sent (%lld bytes)", path.c_str(), static_cast<long long>(size));
        return std::string();
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(&bytes[0], size);
    // Trimmed to what was actually read, in case the file is shorter than its size.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

}  // namespace

std::string readFlvDecoderConfig(const std::string& flvPath) { return readConfigSideFile(flvPath + ".dec", true); }

// An absent ".adc" is not logged; derivation writes none for files without an AAC sequence header.
std::string readFlvAudioConfig(const std::string& flvPath) { return readConfigSideFile(flvPath + ".adc", false); }

void putFlvSeekHead(IoBuffer& out, const std::string& videoConfig, const std::string& audioConfig) {
    putFlvStreamHeader(out);
    // An empty configuration adds no tag, so an empty ".dec" (a codec other than AVC) sends only
    // the stream header and any audio tag.
    if (!videoConfig.empty()) {
        putFlvTag(out, MessageType::kVideo, 0, reinterpret_cast<const uint8_t*>(videoConfig.data()),
                  static_cast<int>(videoConfig.size()));
    }
    if (!audioConfig.empty()) {
        putFlvTag(out, MessageType::kAudio, 0, reinterpret_cast<const uint8_t*>(audioConfig.data()),
                  static_cast<int>(audioConfig.size()));
    }
}
