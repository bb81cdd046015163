#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class File64;

// Where a player's MP4 reader takes the bytes of its samples from: one small window of the file per
// track (32 KiB for video, 16 KiB for audio), so that a run of samples that lie close together in the
// file costs one read (pread) instead of a seek and a read each. A sample comes from whichever window
// holds it: in a file whose tracks are interleaved sample by sample the video window holds the audio
// that lies between its frames, and the two windows take turns moving through the file. A sample that
// no window holds is read into its track's window together with what follows it, as much as the
// window takes; a sample larger than its track's window is read straight into its destination.
//
// The windows are allocated on their first fill, so a reader that never plays holds none. Not
// synchronised: one thread at a time (the reader's).
class MP4SampleWindows {
public:
    static constexpr size_t kVideoBytes = 32 * 1024;
    static constexpr size_t kAudioBytes = 16 * 1024;

    MP4SampleWindows();

    // Copies the `size` bytes at `offset` of the file (`fileSize` long) into `target`; false when the
    // file ends before they do or cannot be read.
    [[nodiscard]] bool read(File64& file, uint64_t fileSize, bool video, uint64_t offset, uint32_t size,
                            uint8_t* target);
    // The reads of the file so far: fills of a window and samples read straight.
    uint64_t fileReads() const { return fileReads_; }

private:
    struct Window {
        explicit Window(size_t size) : capacity(size) {}
        bool holds(uint64_t offset, uint32_t size) const {
            return offset >= start && offset - start <= length && size <= length - (offset - start);
        }
        const size_t capacity;
        std::vector<uint8_t> bytes;
        uint64_t start = 0;
        size_t length = 0;  // the file bytes [start, start + length) that the window holds
    };

    Window video_;
    Window audio_;
    uint64_t fileReads_ = 0;
};
