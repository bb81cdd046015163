/*
 * Reads, sizes and writes the boxes of an MP4 file. Boxes without a write of their own are copied
 * from the source stream in fixed-size pieces. Containers rebuild their header from the summed
 * current sizes of their children and then write each child in order. "mdat" writes only its
 * payload, and its header comes separately from writeMdatHeader. Reads are bounded by each box's
 * end through need and readTableHeader, which mark the stream damaged instead of reading past it.
 */
#include "files/MP4Atom.h"

#include "common/Log.h"
#include "files/MP4DataStream.h"
#include "files/MP4OutputStream.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int kCopyPieceBytes = 102400;
constexpr int kMediaDataPieceBytes = 10240;

}  // namespace

std::string MP4Atom::typeToString(uint32_t type) {
    std::string text(4, ' ');
    // The most significant byte comes first, so typeToString(typeFromString("moov")) gives "moov"
    // back.
    for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(type >> (24 - 8 * i));
    return text;
}

bool MP4Atom::need(MP4DataStream& in, uint64_t bytes) const {
    uint64_t at = in.position();
    // Checking at <= end() first keeps end() - at from wrapping when the stream already stands
    // past the box's end.
    if (at <= end() && end() - at >= bytes) return true;
    logWarn("mp4 box %s at %llu is too short for its fields", typeToString(getType()).c_str(),
            static_cast<unsigned long long>(getSourceOffset()));
    in.noteDamage();
    return false;
}

bool MP4Atom::readVersionFlags(MP4DataStream& in) {
    if (!need(in, 4)) return false;
    uint32_t word = static_cast<uint32_t>(in.readUInt(4));
    version_ = static_cast<int>(word >> 24);
    flags_ = static_cast<int>(word & 0xFFFFFF);
    // This counts everything from the box's first header byte through the version/flags word, for
    // example 12 bytes for a box with an 8-byte header.
    fixedPartLength_ = in.position() - getSourceOffset();
    return true;
}

bool MP4Atom::writeHeader(MP4OutputStream& out, uint64_t size) const {
    // A box stored with a 64-bit size keeps that form. A box stored with 32 bits is refused once
    // it grows past UINT32_MAX rather than being switched to the 64-bit form.
    if (isLarge()) {
        return out.writeInt(1, 4) != -1 && out.writeInt(getType(), 4) != -1 && out.writeInt(size, 8) != -1;
    }
    if (size > UINT32_MAX) {
        logError("mp4 box %s grew to %llu bytes, more than its 32-bit size holds", typeToString(getType()).c_str(),
                 static_cast<unsigned long long>(size));
        return false;
    }
    return out.writeInt(size, 4) != -1 && out.writeInt(getType(), 4) != -1;
}

bool MP4Atom::writeVersionFlags(MP4OutputStream& out) const {
    return out.writeInt((static_cast<uint32_t>(version_) << 24) | static_cast<uint32_t>(flags_), 4) != -1;
}

uint32_t MP4Atom::readTableHeader(MP4DataStream& in, uint64_t entryBytes) {
    if (!readVersionFlags(in) || !need(in, 4)) return 0;
    uint64_t count = in.readUInt(4);
    // room is the remaining bytes divided by the entry size. For example, 100 bytes left with
    // 8-byte entries gives 12, so a declared count of 1000 is cut to 12.
    uint64_t room = (end() - in.position()) / entryBytes;
    if (count > room) {
        logWarn("mp4 box %s at %llu promises %llu entries and holds %llu", typeToString(getType()).c_str(),
                static_cast<unsigned long long>(getSourceOffset()), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(room));
        in.noteDamage();
        count = room;
    }
    return static_cast<uint32_t>(count);
}

bool MP4Atom::writeTableHeader(MP4OutputStream& out, uint32_t entryCount) const {
    return writeHeader(out, getSize()) && writeVersionFlags(out) && out.writeInt(entryCount, 4) != -1;
}

bool MP4Atom::copySource(MP4OutputStream& out, uint64_t from, uint64_t length, int pieceBytes) const {
    if (source_ == nullptr) return false;
    source_->seekRaw(from);
    // The buffer is sized at min(length, pieceBytes), so a short box allocates only its own
    // length. A length of 0 skips the loop and returns true.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(length, pieceBytes)));
    while (length > 0) {
        int wanted = static_cast<int>(std::min<uint64_t>(length, piece.size()));
        int n = source_->readRaw(piece.data(), wanted);
        // A read of 0 or less means the source ended or failed before `length` bytes were copied.
        if (n <= 0) {
            logError("mp4 source ends %llu bytes before the end of box %s", static_cast<unsigned long long>(length),
                     typeToString(getType()).c_str());
            return false;
        }
        if (out.write(piece.data(), n) == -1) return false;
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

bool MP4Atom::write(MP4OutputStream& out) {
    // The copy takes the whole stored box, header included, exactly as it stood in the source
    // file.
    return copySource(out, getSourceOffset(), getStoredSize(), kCopyPieceBytes);
}

MP4Atom* MP4BaseCompositeAtom::findChild(uint32_t type, int index) const {
    for (const auto& child : children_) {
        // index is counted down only on children of the requested type, so index 1 returns the
        // second child of that type.
        if (child->isType(type) && index-- == 0) return child.get();
    }
    return nullptr;
}

MP4Atom* MP4BaseCompositeAtom::childAt(int index) const {
    if (index < 0 || index >= childCount()) return nullptr;
    return children_[static_cast<size_t>(index)].get();
}

void MP4BaseCompositeAtom::shiftChunkOffsets(int64_t delta) {
    for (auto& child : children_) child->shiftChunkOffsets(delta);
}

bool MP4BaseCompositeAtom::readChild(MP4DataStream& in, uint64_t limit) {
    std::unique_ptr<MP4Atom> child = createAtom(in, limit);
    if (!child) return false;
    children_.push_back(std::move(child));
    return true;
}

void MP4CompositeAtom::read(MP4DataStream& in) {
    fixedPartLength_ = in.position() - getSourceOffset();
    // The loop stops at the box's end or at the first child that cannot be read. Bytes left after
    // that child are not parsed, because createAtom moves the stream to the box's end.
    while (in.position() < end() && readChild(in, end())) {
    }
}

uint64_t MP4CompositeAtom::getSize() const {
    uint64_t size = fixedPartLength_;
    // Adding the children's current sizes makes an edited sample table change every enclosing
    // container's header.
    for (const auto& child : children_) size += child->getSize();
    return size;
}

bool MP4CompositeAtom::write(MP4OutputStream& out) {
    if (!writeHeader(out, getSize())) return false;
    for (auto& child : children_) {
        if (!child->write(out)) return false;
    }
    return true;
}

MP4MovieDataAtom::MP4MovieDataAtom(const MP4BoxHeader& header)
    : MP4Atom(header),
      payloadOffset_(header.offset + static_cast<uint64_t>(header.headerLength)),
      payloadSize_(header.size - static_cast<uint64_t>(header.headerLength)) {}

// The 16-byte header is needed once the payload plus an 8-byte header exceeds 32 bits. For
// example, a payload of 0xFFFFFFF8 gives 0x100000000, which is larger than UINT32_MAX, so the
// header takes 16 bytes.
int MP4MovieDataAtom::outputHeaderLength() const { return payloadSize_ + 8 > UINT32_MAX ? 16 : 8; }

bool MP4MovieDataAtom::writeMdatHeader(MP4OutputStream& out) const {
    uint64_t size = getSize();
    if (outputHeaderLength() == 16) {
        return out.writeInt(1, 4) != -1 && out.writeInt(getType(), 4) != -1 && out.writeInt(size, 8) != -1;
    }
    return out.writeInt(size, 4) != -1 && out.writeInt(getType(), 4) != -1;
}

bool MP4MovieDataAtom::write(MP4OutputStream& out) {
    return copySource(out, payloadOffset_, payloadSize_, kMediaDataPieceBytes);
}

void MP4MovieDataAtom::dropPayloadBefore(uint64_t offset) {
    uint64_t payloadEnd = getPayloadEnd();
    // The clamp keeps the new start inside the payload. An offset before the payload drops
    // nothing, and one past its end leaves it empty. For example, a payload spanning 1000..5000
    // trimmed at 1200 becomes 1200..5000, with a size of 3800.
    payloadOffset_ = std::clamp(offset, payloadOffset_, payloadEnd);
    payloadSize_ = payloadEnd - payloadOffset_;
}
