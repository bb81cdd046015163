/*
 * Reads the sample description box and the sample entries inside it from the stream. Each entry
 * records as fixedPartLength_ the bytes already consumed since its source offset, checks with
 * need() that its fixed fields fit, and jumps to fields by position from the start of those
 * fields. It then reads a single child bounded by its own end; "pasp" is the exception and reads
 * its child up to its parent's end.
 */
#include "files/MP4SampleEntryAtoms.h"

#include "files/MP4DataStream.h"

void MP4SampleDescriptionAtom::read(MP4DataStream& in) {
    if (!readVersionFlags(in) || !need(in, 4)) return;
    uint64_t entryCount = in.readUInt(4);
    // The empty loop stops at whichever comes first: the entry count, the end of the box, or a
    // readChild that fails.
    for (uint64_t i = 0; i < entryCount && in.position() < end() && readChild(in, end()); ++i) {
    }
}

void MP4VideoSampleEntryAtom::read(MP4DataStream& in) {
    fixedPartLength_ = in.position() - getSourceOffset();
    // reserved (6), data reference index (2), pre-defined and reserved (16), width, height, resolutions,
    // reserved, frame count, compressor name (32), depth, pre-defined: 78 bytes
    if (!need(in, 78)) return;
    uint64_t start = in.position();
    // The width follows 6 + 2 + 16 = 24 bytes of reserved, index and pre-defined fields.
    in.setPosition(start + 24);
    width_ = static_cast<int>(in.readUInt(2));
    height_ = static_cast<int>(in.readUInt(2));
    in.setPosition(start + 78);
    readChild(in, end());
}

void MP4AudioSampleEntryAtom::read(MP4DataStream& in) {
    fixedPartLength_ = in.position() - getSourceOffset();
    // reserved (6), data reference index (2), reserved (8), channels, sample size, pre-defined and
    // reserved (4), sample rate as 16.16: 28 bytes
    if (!need(in, 28)) return;
    uint64_t start = in.position();
    in.setPosition(start + 24);
    // Only the upper 2 bytes of the 16.16 rate are read, so the fraction is dropped.
    sampleRate_ = static_cast<int>(in.readUInt(2));
    in.setPosition(start + 28);
    readChild(in, end());
}

void MP4PixelAspectAtom::read(MP4DataStream& in) {
    fixedPartLength_ = in.position() - getSourceOffset();
    if (!need(in, 8)) return;
    in.setPosition(end());
    // The child may lie after this box, so the bound is the parent's end and not end().
    readChild(in, parentEnd());
}

void MP4AVCAtom::read(MP4DataStream& in) {
    uint64_t length = end() - in.position();
    configuration_.resize(static_cast<size_t>(length));
    // A short read leaves an empty configuration rather than a partly filled one.
    if (!in.readBytes(configuration_.data(), length)) configuration_.clear();
}

void MP4ESDAtom::read(MP4DataStream& in) {
    if (!readVersionFlags(in)) return;
    descriptor_ = MP4EsdsDescriptor::read(in, end());
}
