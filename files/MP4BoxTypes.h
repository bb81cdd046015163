/*
 * Constants for the four-character MP4 box types, each turned into its 32-bit code at compile time
 * by MP4Atom::typeFromString, so that a switch such as the factory's can use them as case labels.
 * Most name boxes. A few are other four-character codes that the reader compares against.
 */
#pragma once

#include "files/MP4Atom.h"

// The box types the reader and the factory tell apart.
namespace mp4box {

constexpr uint32_t kAvc1 = MP4Atom::typeFromString("avc1");
constexpr uint32_t kAvcC = MP4Atom::typeFromString("avcC");
constexpr uint32_t kCo64 = MP4Atom::typeFromString("co64");
constexpr uint32_t kCtts = MP4Atom::typeFromString("ctts");
constexpr uint32_t kDinf = MP4Atom::typeFromString("dinf");
constexpr uint32_t kEsds = MP4Atom::typeFromString("esds");
// "free" and "wide" are not cases of the factory's switch, so such boxes are built as
// UnknownMP4Atom and stepped over.
constexpr uint32_t kFree = MP4Atom::typeFromString("free");
constexpr uint32_t kHdlr = MP4Atom::typeFromString("hdlr");
constexpr uint32_t kMdat = MP4Atom::typeFromString("mdat");
constexpr uint32_t kMdhd = MP4Atom::typeFromString("mdhd");
constexpr uint32_t kMdia = MP4Atom::typeFromString("mdia");
constexpr uint32_t kMinf = MP4Atom::typeFromString("minf");
constexpr uint32_t kMoov = MP4Atom::typeFromString("moov");
constexpr uint32_t kMp4a = MP4Atom::typeFromString("mp4a");
constexpr uint32_t kMp4v = MP4Atom::typeFromString("mp4v");
constexpr uint32_t kMvhd = MP4Atom::typeFromString("mvhd");
constexpr uint32_t kPasp = MP4Atom::typeFromString("pasp");
constexpr uint32_t kSmhd = MP4Atom::typeFromString("smhd");
// "soun" and "vide" are not boxes but the handler types that an "hdlr" box carries for audio and
// video tracks.
constexpr uint32_t kSoun = MP4Atom::typeFromString("soun");
constexpr uint32_t kStbl = MP4Atom::typeFromString("stbl");
constexpr uint32_t kStco = MP4Atom::typeFromString("stco");
constexpr uint32_t kStsc = MP4Atom::typeFromString("stsc");
constexpr uint32_t kStsd = MP4Atom::typeFromString("stsd");
constexpr uint32_t kStss = MP4Atom::typeFromString("stss");
constexpr uint32_t kStsz = MP4Atom::typeFromString("stsz");
constexpr uint32_t kStts = MP4Atom::typeFromString("stts");
constexpr uint32_t kTkhd = MP4Atom::typeFromString("tkhd");
constexpr uint32_t kTrak = MP4Atom::typeFromString("trak");
// A "uuid" box has a 16-byte extended type after its size and type, which createAtom reads.
constexpr uint32_t kUuid = MP4Atom::typeFromString("uuid");
constexpr uint32_t kVide = MP4Atom::typeFromString("vide");
constexpr uint32_t kVmhd = MP4Atom::typeFromString("vmhd");
constexpr uint32_t kWide = MP4Atom::typeFromString("wide");

}  // namespace mp4box
