#pragma once

#include "common/File64.h"
#include "files/DataOutputStream.h"
#include "files/MP4Atom.h"
#include "files/MP4DataStream.h"
#include "tests/support/TempFolder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Byte tables for the MP4 box tests: big-endian fields and boxes built from them, parsed from a
// temporary file, and a sink that keeps what is written.
namespace mp4test {

inline std::string be(uint64_t value, int bytes) {
    std::string text;
    for (int i = bytes - 1; i >= 0; --i) text.push_back(static_cast<char>(value >> (8 * i)));
    return text;
}
inline std::string u8(int value) { return be(static_cast<uint64_t>(value), 1); }
inline std::string u16(int value) { return be(static_cast<uint64_t>(value), 2); }
inline std::string u32(uint64_t value) { return be(value, 4); }
inline std::string u64(uint64_t value) { return be(value, 8); }
inline std::string zeros(size_t count) { return std::string(count, '\0'); }

// size (4), type (4), body
inline std::string box(const char* type, const std::string& body) { return u32(8 + body.size()) + type + body; }
// size, type, version (1), flags (3), body
inline std::string fullBox(const char* type, int version, const std::string& body) {
    return box(type, u8(version) + be(0, 3) + body);
}

// A sink that keeps every byte, every hand-over's length, and can refuse from a given byte on.
class MemorySink : public DataOutputStream {
public:
    int write(const void* bytes, int length) override {
        handOvers.push_back(length);
        if (refuseAfter >= 0 && static_cast<int>(data.size()) + length > refuseAfter) return -1;
        data.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
        return length;
    }
    std::string data;
    std::vector<int> handOvers;
    int refuseAfter = -1;
};

// Bytes written to a temporary file and parsed as top-level boxes.
class ParsedBytes {
public:
    explicit ParsedBytes(const std::string& bytes) {
        testsupport::writeWholeFile(path(), bytes);
        file_.open(path().c_str(), true, false);
        stream_ = std::make_unique<MP4DataStream>(&file_);
        while (std::unique_ptr<MP4Atom> atom = MP4Atom::createAtom(*stream_, stream_->fileSize())) {
            boxes.push_back(std::move(atom));
        }
    }
    std::string path() const { return folder_.file("boxes.mp4"); }
    MP4DataStream& stream() { return *stream_; }
    template <class Atom> Atom& at(size_t index) { return dynamic_cast<Atom&>(*boxes.at(index)); }

    std::vector<std::unique_ptr<MP4Atom>> boxes;

private:
    testsupport::TempFolder folder_;
    File64 file_;
    std::unique_ptr<MP4DataStream> stream_;
};

}  // namespace mp4test
