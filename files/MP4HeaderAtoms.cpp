#include "files/MP4HeaderAtoms.h"

#include "files/MP4DataStream.h"
#include "files/MP4OutputStream.h"

namespace {

constexpr int kRestPieceBytes = 51200;

// Creation and modification time, 8 bytes each in version 1 and 4 in version 0; not kept.
void skipTimes(MP4DataStream& in, int version) { in.setPosition(in.position() + (version == 1 ? 16 : 8)); }

}  // namespace

void MP4MovieHeaderAtom::read(MP4DataStream& in) {
    // times, timescale and duration, then rate, volume, reserved and the matrix words.
    if (!readVersionFlags(in) || !need(in, (version_ == 1 ? 28 : 16) + 80)) return;
    skipTimes(in, version_);
    timescale_ = static_cast<uint32_t>(in.readUInt(4));
    duration_ = in.readUInt(version_ == 1 ? 8 : 4);
    complete_ = true;
}

bool MP4MovieHeaderAtom::write(MP4OutputStream& out) {
    if (!complete_) return MP4Atom::write(out);
    int timesBytes = version_ == 1 ? 20 : 12;  // creation, modification, timescale as in the source
    int durationBytes = version_ == 1 ? 8 : 4;
    uint64_t timesOffset = getSourceOffset() + fixedPartLength_;
    uint64_t restOffset = timesOffset + timesBytes + durationBytes;
    return writeHeader(out, getStoredSize()) && writeVersionFlags(out) &&
           copySource(out, timesOffset, timesBytes, kRestPieceBytes) &&
           out.writeInt(duration_, durationBytes) != -1 &&
           copySource(out, restOffset, end() - restOffset, kRestPieceBytes);
}

void MP4TrackHeaderAtom::read(MP4DataStream& in) {
    if (!readVersionFlags(in) || !need(in, (version_ == 1 ? 32 : 20) + 60)) return;
    skipTimes(in, version_);
    trackId_ = static_cast<uint32_t>(in.readUInt(4));
    in.readUInt(4);  // reserved
    duration_ = in.readUInt(version_ == 1 ? 8 : 4);
    // reserved (8), layer, alternate group, volume, reserved (2 each), matrix (36)
    in.setPosition(in.position() + 52);
    width_ = static_cast<int>(in.readUInt(4) >> 16);
    height_ = static_cast<int>(in.readUInt(4) >> 16);
}

void MP4MediaHeaderAtom::read(MP4DataStream& in) {
    if (!readVersionFlags(in) || !need(in, (version_ == 1 ? 28 : 16) + 4)) return;
    skipTimes(in, version_);
    timescale_ = static_cast<uint32_t>(in.readUInt(4));
    duration_ = in.readUInt(version_ == 1 ? 8 : 4);
}

void MP4HandlerAtom::read(MP4DataStream& in) {
    // pre-defined, handler type, three reserved words; the name that follows is not kept.
    if (!readVersionFlags(in) || !need(in, 20)) return;
    in.readUInt(4);
    handlerType_ = static_cast<uint32_t>(in.readUInt(4));
}

void MP4VideoMediaHeaderAtom::read(MP4DataStream& in) {
    // Graphics mode and colour are read only from a box of exactly that length, and not kept.
    readVersionFlags(in);
}

void MP4SoundMediaHeaderAtom::read(MP4DataStream& in) {
    if (!readVersionFlags(in) || !need(in, 4)) return;
    balance_ = static_cast<int>(in.readUInt(2));
}
