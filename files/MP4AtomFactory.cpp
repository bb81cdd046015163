// MP4Atom::createAtom: the box header, the class of the type, its body.
#include "files/MP4Atom.h"

#include "common/Log.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4DataStream.h"
#include "files/MP4HeaderAtoms.h"
#include "files/MP4SampleEntryAtoms.h"
#include "files/MP4SampleTableAtoms.h"

namespace {

// Chooses the class that parses a box from its type alone. The six container types share
// MP4CompositeAtom, "avc1" and "mp4v" share the video sample entry, and any type not listed gets
// an UnknownMP4Atom, so the result is never null.
std::unique_ptr<MP4Atom> newAtomOfType(const MP4BoxHeader& header) {
    using namespace mp4box;
    switch (header.type) {
    case kMoov:
    case kTrak:
    case kMdia:
    case kMinf:
    case kDinf:
    case kStbl:
        return std::make_unique<MP4CompositeAtom>(header);
    case kMvhd: return std::make_unique<MP4MovieHeaderAtom>(header);
    case kTkhd: return std::make_unique<MP4TrackHeaderAtom>(header);
    case kMdhd: return std::make_unique<MP4MediaHeaderAtom>(header);
    case kHdlr: return std::make_unique<MP4HandlerAtom>(header);
    case kVmhd: return std::make_unique<MP4VideoMediaHeaderAtom>(header);
    case kSmhd: return std::make_unique<MP4SoundMediaHeaderAtom>(header);
    case kStsd: return std::make_unique<MP4SampleDescriptionAtom>(header);
    case kAvc1:
    case kMp4v:
        return std::make_unique<MP4VideoSampleEntryAtom>(header);
    case kMp4a: return std::make_unique<MP4AudioSampleEntryAtom>(header);
    case kPasp: return std::make_unique<MP4PixelAspectAtom>(header);
    case kAvcC: return std::make_unique<MP4AVCAtom>(header);
    case kEsds: return std::make_unique<MP4ESDAtom>(header);
    case kStsz: return std::make_unique<MP4SampleSizeAtom>(header);
    case kStsc: return std::make_unique<MP4SampleToChunkAtom>(header);
    case kStco: return std::make_unique<MP4ChunkOffsetAtom>(header);
    case kCo64: return std::make_unique<MP4ChunkOffset64Atom>(header);
    case kStss: return std::make_unique<MP4SyncSampleAtom>(header);
    case kStts: return std::make_unique<MP4TimeToSampleAtom>(header);
    case kCtts: return std::make_unique<MP4CompositionOffsetAtom>(header);
    case kMdat: return std::make_unique<MP4MovieDataAtom>(header);
    default:
        logDebug("MP4 box %s is not read, only stepped over", MP4Atom::typeToString(header.type).c_str());
        return std::make_unique<UnknownMP4Atom>(header);
    }
}

// Logs the box with its offset and size, marks the stream damaged and returns null, which
// createAtom hands on to its caller as the end of the parse.
std::unique_ptr<MP4Atom> refuse(MP4DataStream& in, const MP4BoxHeader& header, const char* why) {
    logWarn("mp4 box %s at %llu with size %llu %s; the parse stops there", MP4Atom::typeToString(header.type).c_str(),
            static_cast<unsigned long long>(header.offset), static_cast<unsigned long long>(header.size), why);
    in.noteDamage();
    return nullptr;
}

}  // namespace

// Reads the box header at the current position, checks the size against `limit` (the parent's
// end), builds and reads the box, then leaves the stream at the box's end.
std::unique_ptr<MP4Atom> MP4Atom::createAtom(MP4DataStream& in, uint64_t limit) {
    MP4BoxHeader header;
    header.offset = in.position();
    header.parentEnd = limit;
    // The order of the two tests keeps `limit - header.offset` from wrapping. Fewer than 8 bytes
    // (size and type) is a clean end, with no damage noted. For example, offset 100 and limit 105
    // give null.
    if (header.offset > limit || limit - header.offset < 8) return nullptr;  // no room for a header: the end
    header.size = in.readUInt(4);
    header.type = static_cast<uint32_t>(in.readUInt(4));
    // A size of 0 declares a box that runs to the end of the file. Such boxes are refused rather
    // than read.
    if (header.size == 0) return refuse(in, header, "(to the end of the file) is not read");
    // A size of 1 means a 64-bit size follows the type, making the header 16 bytes, so 16 bytes of
    // room are required first.
    if (header.size == 1) {
        if (limit - header.offset < 16) return refuse(in, header, "has no room for its 64-bit size");
        header.size = in.readUInt(8);
        header.headerLength += 8;
        header.large = true;
    }
    if (header.type == mp4box::kUuid) {
        header.headerLength += 16;
        // The extended type is read only when the declared size covers the header so far.
        // Otherwise the test below refuses the box.
        if (header.size >= static_cast<uint64_t>(header.headerLength)) header.extendedType = in.readString(16);
    }
    // For example, size 4 with an 8-byte header is refused.
    if (header.size < static_cast<uint64_t>(header.headerLength)) return refuse(in, header, "is smaller than its header");
    if (header.size > limit - header.offset) return refuse(in, header, "runs past its parent");
    // enterBox has already logged and marked damage when the nesting is too deep.
    if (!in.enterBox()) return nullptr;
    std::unique_ptr<MP4Atom> atom = newAtomOfType(header);
    atom->source_ = &in;
    atom->read(in);
    in.leaveBox();
    // Whatever read consumed, the stream moves to the end that the box reports, so that the next
    // sibling's header is read from the right place.
    in.setPosition(atom->end());
    return atom;
}
