/*
 * Serves a sample from whichever of the two windows already holds it; otherwise it refills the
 * requesting track's window from the sample's offset, so that neighbouring samples are later
 * copied from memory.
 */
#include "files/MP4SampleWindows.h"

#include "common/File64.h"

#include <algorithm>
#include <climits>
#include <cstring>

MP4SampleWindows::MP4SampleWindows() : video_(kVideoBytes), audio_(kAudioBytes) {}

bool MP4SampleWindows::read(File64& file, uint64_t fileSize, bool video, uint64_t offset, uint32_t size,
                            uint8_t* target) {
    // These checks keep offset plus size within the file without overflow, and keep size within
    // the int that readAt takes.
    if (offset > fileSize || size > fileSize - offset || size > INT_MAX) return false;
    for (const Window* window : {&video_, &audio_}) {
        if (window->holds(offset, size)) {
            std::memcpy(target, window->bytes.data() + (offset - window->start), size);
            return true;
        }
    }
    ++fileReads_;
    Window& own = video ? video_ : audio_;
    if (size > own.capacity) return file.readAt(offset, target, static_cast<int>(size)) == static_cast<int>(size);
    own.bytes.resize(own.capacity);
    const int wanted = static_cast<int>(std::min<uint64_t>(own.capacity, fileSize - offset));
    const int got = file.readAt(offset, own.bytes.data(), wanted);
    own.start = offset;
    // A short or failed read leaves the window shorter than its capacity, or empty, and the holds
    // check below then refuses the sample.
    own.length = got > 0 ? static_cast<size_t>(got) : 0;
    if (!own.holds(offset, size)) return false;
    std::memcpy(target, own.bytes.data(), size);
    return true;
}
