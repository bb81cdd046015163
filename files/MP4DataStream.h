#pragma once

#include <cstdint>
#include <string>
#include <vector>

class File64;

// Big-endian reading of an MP4 file for the box parser, through a read-ahead window of at most 2 MB so
// that a box tree is parsed with few file reads; and raw access for copying boxes. Positions are
// absolute file offsets, so a move backwards (a box that has read past its own end) is always possible:
// a position outside the window refills the window there.
//
// Modes: buffered from construction until the first seekRaw, raw afterwards for the rest of its life
// (the window is released; only the raw calls work). Not synchronised: the thread that owns the reader
// uses it.
class MP4DataStream {
public:
    static constexpr int kWindowBytes = 2097152;

    // The file is not owned and must outlive the stream; its size is taken here.
    explicit MP4DataStream(File64* file);
    MP4DataStream(const MP4DataStream&) = delete;
    MP4DataStream& operator=(const MP4DataStream&) = delete;

    // n = 1..8 bytes, most significant first; all ones, and the position unchanged, when the bytes are
    // not all in the file.
    uint64_t readUInt(int byteCount);
    // The bytes as they are (zero bytes included); empty when they are not all in the file.
    std::string readString(int byteCount);
    // Exactly `count` bytes into `target`; false (position unchanged) when they are not all there.
    bool readBytes(uint8_t* target, uint64_t count);

    uint64_t position() const { return position_; }
    uint64_t fileSize() const { return fileSize_; }
    // Moves to an absolute position (buffered mode).
    void setPosition(uint64_t position) { position_ = position; }

    // Raw mode: drops the window and positions the file itself.
    void seekRaw(uint64_t offset);
    // Reads from the file's position; the count read (0 at the end), -1 on failure.
    int readRaw(void* buffer, int count);

    // The parse met a damaged box or table (logged where it was met); the file is not whole.
    void noteDamage() { damaged_ = true; }
    bool damaged() const { return damaged_; }

    // Box nesting: each box being read counts one level, so a file of boxes nested thousands deep ends
    // the parse instead of the stack.
    [[nodiscard]] bool enterBox();
    void leaveBox() { --depth_; }

private:
    bool fill();

    File64* file_;
    uint64_t position_ = 0;
    uint64_t fileSize_ = 0;
    bool raw_ = false;
    bool damaged_ = false;
    int depth_ = 0;
    // File bytes [windowStart_, windowStart_ + window_.size()).
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;
};
