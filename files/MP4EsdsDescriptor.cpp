/*
 * Parses the MPEG-4 descriptors inside an "esds" box, recursively. read takes a descriptor's tag
 * and variable-length size and checks that its payload fits within `limit`. For tag 3 (through
 * readEsDescriptor) and tag 4 it then reads the descriptors nested in that payload at one level
 * deeper. It keeps only tag 5's bytes and leaves the stream at the payload's end. Failures go
 * through damaged, which logs, marks the stream and returns null.
 */
#include "files/MP4EsdsDescriptor.h"

#include "common/Log.h"
#include "files/MP4DataStream.h"

namespace {

// The deepest nesting read accepts; the top descriptor is at depth 0.
constexpr int kMaxDescriptorDepth = 8;

std::unique_ptr<MP4EsdsDescriptor> damaged(MP4DataStream& in, const char* what) {
    logWarn("mp4 esds descriptor at %llu: %s", static_cast<unsigned long long>(in.position()), what);
    in.noteDamage();
    return nullptr;
}

// ES_ID, flags and the optional fields the flags announce, then the nested descriptors.
void readEsDescriptor(MP4DataStream& in, MP4EsdsDescriptor& descriptor, uint64_t payloadEnd, int depth) {
    // The 2-byte ES_ID is skipped.
    in.readUInt(2);
    uint64_t flags = in.readUInt(1);
    // All ones means the flags byte was not in the file.
    if (flags == ~uint64_t(0)) return;
    if (flags & 0x80) in.setPosition(in.position() + 2);  // depends-on ES id
    if (flags & 0x40) {                                   // URL: a length byte and the characters
        uint64_t length = in.readUInt(1);
        if (length == ~uint64_t(0)) return;
        in.setPosition(in.position() + length);
    }
    if (flags & 0x20) in.setPosition(in.position() + 2);  // OCR ES id
    // Children are read until the payload ends. A null child has already noted the damage and ends
    // the loop.
    while (in.position() < payloadEnd) {
        std::unique_ptr<MP4EsdsDescriptor> child = MP4EsdsDescriptor::read(in, payloadEnd, depth + 1);
        if (!child) break;
        descriptor.children.push_back(std::move(child));
    }
}

}  // namespace

std::unique_ptr<MP4EsdsDescriptor> MP4EsdsDescriptor::read(MP4DataStream& in, uint64_t limit, int depth) {
    if (depth > kMaxDescriptorDepth) return damaged(in, "nested too deep");
    uint64_t start = in.position();
    if (start >= limit) return damaged(in, "missing");
    auto descriptor = std::make_unique<MP4EsdsDescriptor>();
    descriptor->tag = static_cast<int>(in.readUInt(1));
    // The size: at most four bytes of seven bits each, continued while the top bit is set.
    uint32_t size = 0;
    // For example, the bytes 0x81 0x10 give (1 << 7) | 0x10 = 144. At most four bytes are read, so
    // the size fits in 28 bits.
    for (int i = 0;; ++i) {
        if (i == 4 || in.position() >= limit) return damaged(in, "size field runs past its data");
        uint64_t byte = in.readUInt(1);
        size = (size << 7) | static_cast<uint32_t>(byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    uint64_t payloadStart = in.position();
    // Compared by subtraction so that `payloadStart + size` cannot overflow.
    if (size > limit - payloadStart) return damaged(in, "payload runs past its data");
    uint64_t payloadEnd = payloadStart + size;
    descriptor->payloadSize = size;
    descriptor->payloadPosition = payloadStart;
    // At least 3 bytes are needed for the ES_ID and the flags byte.
    if (descriptor->tag == 3 && size >= 3) {
        readEsDescriptor(in, *descriptor, payloadEnd, depth);
    } else if (descriptor->tag == 4) {
        // object type, stream type, buffer size, maximum and average bit rate: 13 bytes, then one child
        in.setPosition(payloadStart + 13);
        if (in.position() < payloadEnd) {
            std::unique_ptr<MP4EsdsDescriptor> child = read(in, payloadEnd, depth + 1);
            if (child) descriptor->children.push_back(std::move(child));
        }
    } else if (descriptor->tag == 5) {
        descriptor->payload.resize(size);
        if (!in.readBytes(descriptor->payload.data(), size)) return damaged(in, "payload not in the file");
    }
    // The stream always moves to the declared payload end, however much the children read.
    in.setPosition(payloadEnd);
    // For example, 1 tag byte, 1 size byte and a 20-byte payload give 22.
    descriptor->totalLength = static_cast<uint32_t>(payloadEnd - start);
    return descriptor;
}

// Looks exactly two levels down, where a tag-5 descriptor sits under the tag-4 child of a tag-3
// descriptor.
std::vector<const MP4EsdsDescriptor*> MP4EsdsDescriptor::decoderSpecificInfos() const {
    std::vector<const MP4EsdsDescriptor*> found;
    for (const auto& child : children) {
        for (const auto& grandchild : child->children) {
            if (grandchild->tag == 5) found.push_back(grandchild.get());
        }
    }
    return found;
}
