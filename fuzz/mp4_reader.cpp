// Fuzz target of the MP4 reader: the input becomes a file, which a reader parses (writing its frame
// index beside it) and plays through: every tag, a seek, a trim with its headers written into a null
// sink; a second reader writes the file sorted with the media data last.
#include "files/DataOutputStream.h"
#include "files/MP4OutputStream.h"
#include "files/MP4Reader.h"
#include "media/Tag.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class NullSink : public DataOutputStream {
public:
    int write(const void*, int length) override { return length; }
};

std::string& scratchFolder() {
    static std::string folder;
    return folder;
}

void removeScratchFolder() { ::rmdir(scratchFolder().c_str()); }

const std::string& scratch() {
    if (scratchFolder().empty()) {
        char pattern[] = "/tmp/zelk-fuzz-mp4-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        scratchFolder() = std::string(pattern) + "/";
        std::atexit(removeScratchFolder);
    }
    return scratchFolder();
}

void readEverything(MP4Reader& reader) {
    for (int i = 0; i < 1000000; ++i) {
        std::unique_ptr<Tag> tag(reader.readTag());
        if (!tag) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20)) return 0;
    const std::string input = scratch() + "input.mp4";
    const std::string sorted = scratch() + "sorted.mp4";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    {
        MP4Reader reader(input);
        readEverything(reader);
        reader.seek(1000);
        readEverything(reader);
        if (reader.trimToTime(500)) {
            NullSink sink;
            MP4OutputStream out(&sink);
            reader.writeHeaders(out);
        }
    }
    {
        MP4Reader sorter(input, false);
        (void)sorter.writeSorted(sorted);
    }
    ::unlink((input + "f.meta").c_str());
    ::unlink(sorted.c_str());
    ::unlink(input.c_str());
    return 0;
}
