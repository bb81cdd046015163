/*
 * Sizes and writes boxes recursively. GetSize adds the 8-byte header, the body and every child's
 * size, and Write puts that total in the header before emitting the body and then the children in
 * the order they were added. Write records where the box started and how big it was, so Rewrite
 * can seek back, write the same box again in place and return to where output stood.
 */
#include "mp4lib/MP4atom.h"

#include "mp4lib/MP4FileIO.h"
#include "mp4lib/MP4Types.h"

#include <cstring>

namespace mp4lib {

namespace {
constexpr uint64_t kHeaderBytes = 8;  // 32-bit size and type
}

MP4atom::MP4atom(const char* type) {
    std::memcpy(type_, type, 4);
    type_[4] = '\0';
}

MP4atom::~MP4atom() = default;

MP4atom* MP4atom::AddChild(std::unique_ptr<MP4atom> child) {
    children_.push_back(std::move(child));
    return children_.back().get();
}

MP4atom* MP4atom::FindAtom(const std::string& path) {
    std::string::size_type dot = path.find('.');
    std::string first = path.substr(0, dot);
    for (const std::unique_ptr<MP4atom>& child : children_) {
        if (first != child->type_) continue;
        return dot == std::string::npos ? child.get() : child->FindAtom(path.substr(dot + 1));
    }
    return nullptr;
}

uint64_t MP4atom::GetSize() const {
    uint64_t size = kHeaderBytes + BodySize();
    for (const std::unique_ptr<MP4atom>& child : children_) size += child->GetSize();
    return size;
}

bool MP4atom::Write(MP4Output& out) {
    uint64_t size = GetSize();
    // A box over 4 GiB cannot use the 32-bit size field, so nothing of it is written and it is not
    // marked as written.
    if (size > kMaxBoxSize32) return false;
    startPosition_ = out.GetPosition();
    out.Put32(uint32_t(size));
    out.PutType(type_);
    WriteBody(out);
    for (const std::unique_ptr<MP4atom>& child : children_) {
        if (!child->Write(out)) return false;
    }
    written_ = out.ok();
    writtenSize_ = size;
    return written_;
}

bool MP4atom::Rewrite(MP4Output& out) {
    // A box whose size changed would overrun the next box or leave a gap, so only a box of the
    // written size is rewritten.
    if (!written_ || GetSize() != writtenSize_) return false;
    uint64_t resume = out.GetPosition();
    if (!out.SetPosition(startPosition_)) return false;
    if (!Write(out)) return false;
    return out.SetPosition(resume);
}

void MP4BytesAtom::WriteBody(MP4Output& out) const { out.PutBytes(body_.data(), body_.size()); }

}  // namespace mp4lib

