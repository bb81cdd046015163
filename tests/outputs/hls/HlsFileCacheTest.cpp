// The HLS file cache's memory bound across streams: the oldest segments leave memory for their files,
// playlists stay, and a segment removed by its writer is found nowhere.
#include "outputs/hls/HlsFileCache.h"

#include "netlib/OpenedFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Where = HlsFileCache::Found::Where;

SharedBytesRef bytesOf(int size) {
    SharedBytesRef bytes = SharedBytesRef::adopt(SharedBytes::allocate(size));
    std::memset(bytes->data(), 0x47, static_cast<size_t>(size));
    return bytes;
}

std::shared_ptr<OpenedFile> sealedOf(int size) {
    const std::string bytes(static_cast<size_t>(size), '\x47');
    return OpenedFile::sealedInMemory("segment", {{const_cast<char*>(bytes.data()), bytes.size()}});
}

TEST(HlsFileCache, PastTheBoundTheOldestSegmentsOfAnyStreamAreServedFromTheirFiles) {
    HlsFileCache cache(100);
    struct Step {
        const char* action;  // "segment", "playlist" or "remove"
        const char* path;
        int size;
        // Afterwards: where each of the paths is, and the bytes of the segments in memory.
        const char* a1;
        const char* b1;
        const char* a2;
        const char* playlist;
        int64_t inMemory;
    };
    // m: memory, f: its file, -: nowhere.
    const Step steps[] = {
        {"segment", "/d/a/out-1.ts", 40, "m", "-", "-", "-", 40},
        {"segment", "/d/b/out-1.ts", 40, "m", "m", "-", "-", 80},
        {"playlist", "/d/a/stream.m3u8", 500, "m", "m", "-", "m", 80},  // playlists do not count
        {"segment", "/d/a/out-2.ts", 40, "f", "m", "m", "m", 80},       // the oldest, of either stream, goes
        {"remove", "/d/a/out-1.ts", 0, "-", "m", "m", "m", 80},         // its writer let go of it
        {"remove", "/d/b/out-1.ts", 0, "-", "-", "m", "m", 40},
        {"segment", "/d/b/out-1.ts", 150, "-", "f", "f", "m", 0},      // larger than the bound: all go
    };
    auto where = [&](const char* path) {
        const HlsFileCache::Found found = cache.find(path);
        return found.where == Where::kMemory ? "m" : found.where == Where::kFile ? "f" : "-";
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.action) + " " + step.path);
        const std::string action = step.action;
        if (action == "segment") cache.putSegment(step.path, sealedOf(step.size), step.size);
        if (action == "playlist") cache.put(step.path, bytesOf(step.size));
        if (action == "remove") cache.remove(step.path);
        EXPECT_STREQ(where("/d/a/out-1.ts"), step.a1);
        EXPECT_STREQ(where("/d/b/out-1.ts"), step.b1);
        EXPECT_STREQ(where("/d/a/out-2.ts"), step.a2);
        EXPECT_STREQ(where("/d/a/stream.m3u8"), step.playlist);
        EXPECT_EQ(cache.segmentBytes(), step.inMemory);
    }
    // A segment served from its file keeps the size it had, which tells a whole file from a partial one.
    EXPECT_EQ(cache.find("/d/b/out-1.ts").size, 150);
    EXPECT_FALSE(cache.find("/d/b/out-1.ts").inMemory);
    // A segment whose file of memory could not be made is served from its file, and counts nothing.
    cache.putSegment("/d/c/out-1.ts", nullptr, 60);
    EXPECT_STREQ(where("/d/c/out-1.ts"), "f");
    EXPECT_EQ(cache.find("/d/c/out-1.ts").size, 60);
    EXPECT_EQ(cache.segmentBytes(), 0);
}

}  // namespace
