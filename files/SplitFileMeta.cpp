/*
 * Builds, saves and loads the split-file index. Build lays the pieces end to end in bytes and in
 * time. Save writes the fields in the layout's order into one buffer and publishes it in one step.
 * Load reads the same order into a fresh record, which replaces this one only when every field has
 * been read.
 */
#include "files/SplitFileMeta.h"

#include "common/AtomicFileWrite.h"
#include "files/KeyFrameMeta.h"
#include "files/SideFileBytes.h"

// Layout: u32 total duration, u32 first audio position, u32 first video position (the c.meta order),
// u32 P, then P piece records: u32 number, u64 byte offset, u32 start time, u32 K, K x u64 positions,
// u32 M, M x u32 times.

namespace {

// The smallest piece record: its fixed fields and both counts, with empty lists.
constexpr uint64_t kMinPieceSize = 24;

// Each count is checked against the bytes left before the vector is sized, so a corrupt count
// fails instead of allocating: 1000 positions need 8000 bytes.
bool readPiece(LittleEndianFileReader& in, SplitPieceMeta& piece) {
    uint32_t positionCount = 0;
    if (!in.readU32(piece.number) || !in.readU64(piece.byteOffset) || !in.readU32(piece.startTime) ||
        !in.readU32(positionCount) || !in.fits(positionCount, 8)) {
        return false;
    }
    piece.positions.resize(positionCount);
    for (uint64_t& position : piece.positions) {
        if (!in.readU64(position)) return false;
    }
    uint32_t timeCount = 0;
    // The times must pair one to one with the positions.
    if (!in.readU32(timeCount) || timeCount != positionCount || !in.fits(timeCount, 4)) return false;
    piece.times.resize(timeCount);
    for (uint32_t& time : piece.times) {
        if (!in.readU32(time)) return false;
    }
    return true;
}

}  // namespace

SplitFileMeta SplitFileMeta::build(const std::vector<PieceSource>& sources) {
    SplitFileMeta meta;
    uint64_t offset = 0;
    for (const PieceSource& source : sources) {
        SplitPieceMeta piece;
        piece.number = source.number;
        piece.byteOffset = offset;
        // Each piece starts at the sum of the earlier durations and sizes: pieces of 10000 and
        // 20000 ms start at 0, 10000 and 30000.
        piece.startTime = meta.totalDuration;
        if (source.index != nullptr) {
            meta.totalDuration += source.index->duration;
            offset += source.fileSize;
            piece.positions = source.index->positions;
            piece.times = source.index->times;
            // Only the first piece of the list sets the header positions; when its index is null
            // they stay 0.
            if (meta.pieces.empty()) {
                meta.firstAudioPos = source.index->firstAudioPos;
                meta.firstVideoPos = source.index->firstVideoPos;
            }
        }
        meta.pieces.push_back(std::move(piece));
    }
    return meta;
}

bool SplitFileMeta::save(const std::string& path) const {
    LittleEndianWriter out;
    out.putU32(totalDuration);
    out.putU32(firstAudioPos);
    out.putU32(firstVideoPos);
    out.putU32(static_cast<uint32_t>(pieces.size()));
    for (const SplitPieceMeta& piece : pieces) {
        out.putU32(piece.number);
        out.putU64(piece.byteOffset);
        out.putU32(piece.startTime);
        out.putU32(static_cast<uint32_t>(piece.positions.size()));
        for (uint64_t position : piece.positions) out.putU64(position);
        out.putU32(static_cast<uint32_t>(piece.times.size()));
        for (uint32_t time : piece.times) out.putU32(time);
    }
    return writeFileAtomically(path, out.bytes(), 0644);
}

bool SplitFileMeta::load(const std::string& path) {
    LittleEndianFileReader in(path);
    SplitFileMeta loaded;
    uint32_t pieceCount = 0;
    // The piece count is checked against 24 bytes per record, the smallest a piece can take.
    if (!in.readU32(loaded.totalDuration) || !in.readU32(loaded.firstAudioPos) ||
        !in.readU32(loaded.firstVideoPos) || !in.readU32(pieceCount) || !in.fits(pieceCount, kMinPieceSize)) {
        return false;
    }
    loaded.pieces.resize(pieceCount);
    for (SplitPieceMeta& piece : loaded.pieces) {
        if (!readPiece(in, piece)) return false;
    }
    *this = std::move(loaded);
    return true;
}
