// The HLS file cache's memory bounds across streams, in bytes and in files of memory: the oldest segments
// leave memory for their files, playlists stay, a segment removed by its writer is found nowhere, and
// one without a file of memory is held as bytes.
#include "outputs/hls/HlsFileCache.h"

#include "netlib/OpenedFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

// As many files of memory as a test wants.
std::function<int64_t()> filesBound(const int64_t& bound) {
    return [&bound] { return bound; };
}

TEST(HlsFileCache, PastTheBoundTheOldestSegmentsOfAnyStreamAreServedFromTheirFiles) {
    const int64_t manyFiles = 1000;
    HlsFileCache cache(100, filesBound(manyFiles));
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
        if (action == "segment") cache.putSegment(step.path, sealedOf(step.size), SharedBytesRef(), step.size);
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
    // A segment with neither a file of memory nor bytes is served from its file, and counts nothing.
    cache.putSegment("/d/c/out-1.ts", nullptr, SharedBytesRef(), 60);
    EXPECT_STREQ(where("/d/c/out-1.ts"), "f");
    EXPECT_EQ(cache.find("/d/c/out-1.ts").size, 60);
    EXPECT_EQ(cache.segmentBytes(), 0);
}

// Files of memory hold descriptors: past their bound (read whenever a segment comes, as the descriptor
// limit may change) the oldest leave memory for their files, as past the byte bound. A segment held as
// bytes, because its file of memory could not be made, counts against the bytes only.
TEST(HlsFileCache, PastTheBoundOfFilesOfMemoryTheOldestAreServedFromTheirFilesAndBytesHoldNoDescriptor) {
    int64_t maxFiles = 2;
    HlsFileCache cache(1 << 20, filesBound(maxFiles));
    struct Step {
        const char* path;
        bool sealed;         // in a file of memory; else held as bytes
        int64_t maxFiles;    // the bound when it comes
        const char* where;   // afterwards, of out-1 to out-5: m memory, f its file, - nowhere
        int64_t files;
    };
    const Step steps[] = {
        {"/d/a/out-1.ts", true, 2, "m----", 1},
        {"/d/b/out-2.ts", true, 2, "mm---", 2},
        {"/d/a/out-3.ts", true, 2, "fmm--", 2},   // the oldest file, of either stream, goes
        {"/d/a/out-4.ts", false, 2, "fmmm-", 2},  // bytes hold no descriptor
        {"/d/b/out-5.ts", true, 1, "fffmm", 1},   // a lower limit: the older files go, the bytes stay
    };
    const char* paths[] = {"/d/a/out-1.ts", "/d/b/out-2.ts", "/d/a/out-3.ts", "/d/a/out-4.ts", "/d/b/out-5.ts"};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        maxFiles = step.maxFiles;
        if (step.sealed) {
            cache.putSegment(step.path, sealedOf(40), SharedBytesRef(), 40);
        } else {
            cache.putSegment(step.path, nullptr, bytesOf(40), 40);
        }
        std::string where;
        for (const char* path : paths) {
            const HlsFileCache::Found found = cache.find(path);
            where += found.where == Where::kMemory ? "m" : found.where == Where::kFile ? "f" : "-";
        }
        EXPECT_EQ(where, step.where);
        EXPECT_EQ(cache.segmentFiles(), step.files);
    }
    const HlsFileCache::Found held = cache.find("/d/a/out-4.ts");
    ASSERT_TRUE(held.bytes);
    EXPECT_FALSE(held.inMemory);
    EXPECT_EQ(held.bytes->size(), 40);
    EXPECT_EQ(cache.segmentBytes(), 80) << "out-4 and out-5";
    cache.remove("/d/a/out-4.ts");
    EXPECT_EQ(cache.segmentBytes(), 40);
    EXPECT_EQ(cache.segmentFiles(), 1);
}

}  // namespace
