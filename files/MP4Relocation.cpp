// MP4Reader: moving the media data behind the other top-level boxes, for a file that can be played
// while it downloads.
#include "files/MP4Reader.h"

#include "files/MP4Atom.h"
#include "files/MP4BoxTypes.h"
#include "files/MP4OutputStream.h"
#include "files/MP4Writer.h"

#include <algorithm>

bool MP4Reader::needSortAtom() const { return atoms_.empty() || !atoms_.back()->isType(mp4box::kMdat); }

std::unique_ptr<MP4Atom> MP4Reader::takeMdat() {
    auto found = std::find_if(atoms_.begin(), atoms_.end(), [](const auto& box) { return box->isType(mp4box::kMdat); });
    if (found == atoms_.end()) return nullptr;
    std::unique_ptr<MP4Atom> mdat = std::move(*found);
    atoms_.erase(found);
    return mdat;
}

void MP4Reader::appendMdat(std::unique_ptr<MP4Atom> box) {
    // The other boxes come first; the payload follows the media-data header that is written then, so a
    // sample moves by the difference of its old and new place (both header lengths counted).
    const auto& mdat = static_cast<const MP4MovieDataAtom&>(*box);
    uint64_t before = 0;
    for (const auto& other : atoms_) before += other->getSize();
    auto delta = static_cast<int64_t>(before + mdat.outputHeaderLength() - mdat.getPayloadOffset());
    for (const auto& other : atoms_) other->shiftChunkOffsets(delta);
    atoms_.push_back(std::move(box));
}

void MP4Reader::moveMdatToEnd() {
    if (std::unique_ptr<MP4Atom> mdat = takeMdat()) appendMdat(std::move(mdat));
}

bool MP4Reader::writeSorted(const std::string& path) {
    moveMdatToEnd();
    MP4Writer writer(path);
    if (!writer.isOpen()) return false;
    MP4OutputStream out(&writer);
    bool written = true;
    for (const auto& box : atoms_) {
        if (box->isType(mp4box::kMdat)) {
            written = static_cast<MP4MovieDataAtom&>(*box).writeMdatHeader(out) && box->write(out);
        } else {
            written = box->write(out);
        }
        if (!written) break;
    }
    written = written && out.flush() != -1;
    return writer.close() && written;
}

int64_t MP4Reader::writeHeaders(MP4OutputStream& out, uint64_t* payloadLength) {
    for (const auto& box : atoms_) {
        if (box->isType(mp4box::kMdat)) {
            auto& mdat = static_cast<MP4MovieDataAtom&>(*box);
            (void)mdat.writeMdatHeader(out);
            out.flush();
            if (payloadLength != nullptr) *payloadLength = mdat.getPayloadEnd() - mdat.getPayloadOffset();
            return static_cast<int64_t>(mdat.getPayloadOffset());
        }
        // A sink that has failed stops taking bytes; the caller finds out from its own connection.
        (void)box->write(out);
        out.flush();
    }
    out.flush();
    return -1;
}
