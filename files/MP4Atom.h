#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MP4DataStream;
class MP4OutputStream;

// Where a box was found and what its header said.
struct MP4BoxHeader {
    uint64_t offset = 0;        // the first header byte in the source file
    uint64_t size = 0;          // the whole box, header included (64-bit for every box)
    uint32_t type = 0;
    int headerLength = 8;       // 8, plus 8 for a 64-bit size, plus 16 for the user type of "uuid"
    bool large = false;         // stored with a 64-bit size
    std::string extendedType;   // the 16 user-type bytes of "uuid", else empty
    uint64_t parentEnd = 0;     // the end of the enclosing box (the file size at the top level)
};

// One box of an ISO base media file as the server's own MP4 reader keeps it: read from a file by
// createAtom, edited in memory (sample tables, movie duration, chunk offsets) and written back; boxes
// without a class of their own, and most boxes with one, are copied byte for byte from the source file,
// which must stay open as long as a box may be written. A box owns its children.
//
// Damage in the source (a box smaller than its header, larger than its parent, a table larger than its
// box) ends that part of the parse with a log line and marks the stream damaged; nothing is read outside
// the box it belongs to, except a "pasp" box's child (see MP4PixelAspectAtom).
class MP4Atom {
public:
    static constexpr uint32_t typeFromString(const char* text) {
        return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
               (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
    }
    static std::string typeToString(uint32_t type);

    // The next box that ends at or before `limit`, read with its body; null at the end of the data,
    // at a box of size 0, or at a damaged header. The stream is left at the box's end.
    static std::unique_ptr<MP4Atom> createAtom(MP4DataStream& in, uint64_t limit);

    explicit MP4Atom(const MP4BoxHeader& header) : header_(header) {}
    virtual ~MP4Atom() = default;
    MP4Atom(const MP4Atom&) = delete;
    MP4Atom& operator=(const MP4Atom&) = delete;

    // The size the box has when written.
    virtual uint64_t getSize() const { return header_.size; }
    // Writes the box; false when the sink failed or the source could not be read in full. Default: a
    // byte-for-byte copy of the source box.
    [[nodiscard]] virtual bool write(MP4OutputStream& out);
    // Adds the delta to every chunk offset in the box and below it.
    virtual void shiftChunkOffsets(int64_t delta) { (void)delta; }

    uint32_t getType() const { return header_.type; }
    bool isType(uint32_t type) const { return header_.type == type; }
    uint64_t getSourceOffset() const { return header_.offset; }
    uint64_t getStoredSize() const { return header_.size; }
    bool isLarge() const { return header_.large; }
    const std::string& getExtendedType() const { return header_.extendedType; }

protected:
    // Reads the body; the stream stands right after the header. createAtom moves to the box's end
    // afterwards, whatever was read.
    virtual void read(MP4DataStream& in) = 0;

    uint64_t end() const { return header_.offset + header_.size; }
    uint64_t parentEnd() const { return header_.parentEnd; }
    // True when `bytes` more bytes of the box follow the stream position; else logs, marks the stream
    // damaged and returns false.
    bool need(MP4DataStream& in, uint64_t bytes) const;
    // The version/flags word of a full box; false when the box is too short for it.
    bool readVersionFlags(MP4DataStream& in);
    // The header of a regenerated box: its type with `size` in the stored form; false when the size no
    // longer fits a 32-bit header or the sink failed.
    bool writeHeader(MP4OutputStream& out, uint64_t size) const;
    bool writeVersionFlags(MP4OutputStream& out) const;
    // Sample tables: the version/flags word and an entry count, capped (with a log line, the stream
    // marked damaged) at the entries of `entryBytes` each that the box holds. 0 for a box too short.
    uint32_t readTableHeader(MP4DataStream& in, uint64_t entryBytes);
    // The regenerated header of a table with its current size, version/flags and the entry count.
    bool writeTableHeader(MP4OutputStream& out, uint32_t entryCount) const;
    // Copies `length` source bytes from `from` in pieces of `pieceBytes`.
    bool copySource(MP4OutputStream& out, uint64_t from, uint64_t length, int pieceBytes) const;
    MP4DataStream* source() const { return source_; }

    int version_ = 0;
    int flags_ = 0;
    // For full boxes the bytes up to and including the version/flags word; for containers and sample
    // entries the bytes before their first child.
    uint64_t fixedPartLength_ = 0;

private:
    MP4BoxHeader header_;
    MP4DataStream* source_ = nullptr;  // not owned
};

// A box that holds child boxes (owned, in file order).
class MP4BaseCompositeAtom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;

    // The index-th child (from 0) of that type, or null.
    MP4Atom* findChild(uint32_t type, int index = 0) const;
    MP4Atom* childAt(int index) const;
    int childCount() const { return static_cast<int>(children_.size()); }
    void shiftChunkOffsets(int64_t delta) override;

protected:
    // Reads one child that ends at or before `limit`; false when none could be read.
    bool readChild(MP4DataStream& in, uint64_t limit);

    std::vector<std::unique_ptr<MP4Atom>> children_;
};

// "moov", "trak", "mdia", "minf", "dinf", "stbl": children only; written with the size they now have.
class MP4CompositeAtom : public MP4BaseCompositeAtom {
public:
    using MP4BaseCompositeAtom::MP4BaseCompositeAtom;
    uint64_t getSize() const override;
    bool write(MP4OutputStream& out) override;

protected:
    void read(MP4DataStream& in) override;
};

// Every box without a class of its own ("ftyp", "free", "uuid", "udta", "edts", ...): skipped on
// reading, copied on writing.
class UnknownMP4Atom : public MP4Atom {
public:
    using MP4Atom::MP4Atom;

protected:
    void read(MP4DataStream&) override {}
};

// "mdat": the media data, never loaded. It is written as a header (writeMdatHeader) and the payload
// copied from the source (write); the header takes 16 bytes when the size needs 64 bits, whatever form
// the source used. Merging a following box and trimming the front change the payload range.
class MP4MovieDataAtom : public MP4Atom {
public:
    explicit MP4MovieDataAtom(const MP4BoxHeader& header);

    uint64_t getSize() const override { return payloadSize_ + outputHeaderLength(); }
    // The payload only.
    bool write(MP4OutputStream& out) override;
    [[nodiscard]] bool writeMdatHeader(MP4OutputStream& out) const;

    int outputHeaderLength() const;
    uint64_t getPayloadOffset() const { return payloadOffset_; }
    uint64_t getPayloadEnd() const { return payloadOffset_ + payloadSize_; }
    // The box that directly follows in the file becomes part of this payload.
    void absorbFollowing(const MP4MovieDataAtom& next) { payloadSize_ += next.getStoredSize(); }
    // The payload now starts at `offset` (inside the payload); the bytes before it are dropped.
    void dropPayloadBefore(uint64_t offset);

protected:
    void read(MP4DataStream&) override {}

private:
    uint64_t payloadOffset_;
    uint64_t payloadSize_;
};
