#pragma once

#include "mp4lib/ByteOrder.h"
#include "mp4lib/SampleTables.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp4lib {

class MP4Output;

// One box of a file being written, with its child boxes. Its size is known before it is written (the
// body sizes are computed, not measured), so the header is written once and never patched. Write
// remembers where the box went; Rewrite puts it there again, which the chunk-offset boxes need after
// the data pass filled in the real positions.
//
// Owned by its parent (the movie box by MP4File); used on the writing thread only.
class MP4atom {
public:
    explicit MP4atom(const char* type);
    virtual ~MP4atom();
    MP4atom(const MP4atom&) = delete;
    MP4atom& operator=(const MP4atom&) = delete;

    const char* GetType() const { return type_; }
    MP4atom* AddChild(std::unique_ptr<MP4atom> child);
    // The descendant at a dotted path of box types below this box ("mdia.minf.stbl.co64"), the first
    // child of each type; null when there is none.
    MP4atom* FindAtom(const std::string& path);

    // Header, body and children.
    uint64_t GetSize() const;
    // False when the box exceeds a 32-bit size or the output failed.
    [[nodiscard]] bool Write(MP4Output& out);
    // Writes the box again where it was written; false when it never was or its size has changed since.
    [[nodiscard]] bool Rewrite(MP4Output& out);

protected:
    virtual uint64_t BodySize() const { return 0; }
    virtual void WriteBody(MP4Output&) const {}

private:
    char type_[5];
    std::vector<std::unique_ptr<MP4atom>> children_;
    bool written_ = false;
    uint64_t startPosition_ = 0;
    uint64_t writtenSize_ = 0;
};

// A box whose body bytes are fixed when it is built (headers, sample entries, descriptors).
class MP4BytesAtom : public MP4atom {
public:
    MP4BytesAtom(const char* type, ByteString body) : MP4atom(type), body_(std::move(body)) {}

protected:
    uint64_t BodySize() const override { return body_.size(); }
    void WriteBody(MP4Output& out) const override;

private:
    ByteString body_;
};

// A sample table box written from the track's live tables, so that a rewrite shows their current state.
class MP4TableAtom : public MP4atom {
public:
    // `tables` is the track's and outlives the box.
    MP4TableAtom(SampleTables::Box box, const SampleTables& tables)
        : MP4atom(SampleTables::BoxType(box)), box_(box), tables_(tables) {}

protected:
    uint64_t BodySize() const override { return tables_.BoxBodySize(box_); }
    void WriteBody(MP4Output& out) const override { tables_.WriteBoxBody(box_, out); }

private:
    SampleTables::Box box_;
    const SampleTables& tables_;
};

}  // namespace mp4lib
