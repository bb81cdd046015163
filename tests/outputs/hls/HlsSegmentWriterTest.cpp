// The segment writer fed with muxed media: its files, its window, what it removes, and where a new
// writer for the same folder goes on.
#include "netlib/OpenedFile.h"
#include "outputs/hls/HlsFileCache.h"
#include "outputs/hls/HlsSegmentWriter.h"
#include "outputs/ts/FlvTsMuxing.h"
#include "platform/Clock.h"
#include "tests/support/FlvTestReader.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using testsupport::readWholeFile;

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The shared disk writers have written every file queued (and a new writer's first job has answered).
bool filesWritten() { return DiskWriterPool::shared().waitUntilWritten(std::chrono::seconds(60)).empty(); }

// A writer whose first job has answered: it cuts segments from the next segment start on.
std::unique_ptr<HlsSegmentWriter> startedWriter(const std::string& dataRoot, const std::string& streamPath,
                                                const HlsSettings& settings) {
    std::unique_ptr<HlsSegmentWriter> writer = HlsSegmentWriter::open(dataRoot, streamPath, settings);
    if (writer != nullptr && !filesWritten()) return nullptr;
    return writer;
}

// Muxes a clip's tags into a writer, in steps.
class Feeder {
public:
    explicit Feeder(std::vector<FlvTag> tags) : m_tags(std::move(tags)) {}
    // Feeds the next tags until `enough` says so after one (by default, to the end of the clip).
    void feed(ITsSegmentSink& writer, const std::function<bool()>& enough = [] { return false; }) {
        while (m_next < m_tags.size()) {
            const FlvTag& tag = m_tags[m_next++];
            for (const TsChunk& chunk : m_muxing.push(tag.type, tag.timestamp, tag.body.data(), tag.body.size())) {
                writer.take(chunk);
            }
            if (enough()) return;
        }
    }

private:
    const std::vector<FlvTag> m_tags;
    FlvTsMuxing m_muxing{"test", 400};  // every key frame (480 ms apart) starts a segment
    size_t m_next = 0;
};

void feed(const std::string& flv, ITsSegmentSink& writer) { Feeder(readFlvTags(flv)).feed(writer); }

std::string segmentFile(const std::string& folder, int number) {
    return folder + "out-" + std::to_string(number) + ".ts";
}

TEST(HlsSegmentWriter, KeepsTheWindowAndNineSegmentsBeforeItAndANewWriterGoesOnWithTheNumbers) {
    testsupport::TempFolder media;
    testsupport::TempFolder data;
    const std::string flv = makeTestFlv(media.path(), 10, 12, true);
    ASSERT_FALSE(flv.empty());
    HlsSettings settings;
    settings.durationSeconds = 1;
    settings.sliceNum = 2;
    const std::string folder = data.file("live/ch1/");
    std::shared_ptr<OpenedFile> cached;
    {
        std::unique_ptr<HlsSegmentWriter> writer = startedWriter(data.path(), "live/ch1", settings);
        ASSERT_NE(nullptr, writer);
        feed(flv, *writer);
        cached = HlsFileCache::getInstance().find(folder + "out-20.ts").inMemory;
        ASSERT_TRUE(cached);
        // Served from memory: the window (19, 20) and, after a segment leaves the playlist, its own
        // duration and the playlist's (3 more), as HLS asks of a server: 16 to 20.
        for (int n = 13; n <= 20; ++n) {
            EXPECT_EQ(n >= 16, bool(HlsFileCache::getInstance().find(folder + "out-" + std::to_string(n) + ".ts").inMemory)) << n;
        }
    }
    // The writer has gone, and its files are written after it: 21 segments began, 20 were finished: the
    // window is 19 and 20, 10 to 18 stay, 1 to 9 went.
    ASSERT_TRUE(filesWritten());
    const std::string playlist = readWholeFile(folder + "stream.m3u8");
    EXPECT_NE(std::string::npos, playlist.find("#EXT-X-MEDIA-SEQUENCE:19\n")) << playlist;
    EXPECT_NE(std::string::npos, playlist.find("\n/hls/live/ch1/out-20.ts\n")) << playlist;
    EXPECT_EQ(std::string::npos, playlist.find("out-18.ts")) << playlist;
    for (int n = 1; n <= 9; ++n) EXPECT_FALSE(exists(folder + "out-" + std::to_string(n) + ".ts")) << n;
    for (int n = 10; n <= 20; ++n) EXPECT_TRUE(exists(folder + "out-" + std::to_string(n) + ".ts")) << n;
    EXPECT_FALSE(exists(folder + "out-21.ts")) << "the unfinished segment is not written";
    EXPECT_FALSE(exists(folder + "stream.m3u8.tmp"));
    // The handler's copy is the file's, and stays whole with whoever still holds it.
    std::string inMemory(static_cast<size_t>(cached->size()), '\0');
    EXPECT_EQ(cached->readAt(0, inMemory.data(), static_cast<int>(inMemory.size())), cached->size());
    EXPECT_EQ(readWholeFile(folder + "out-20.ts"), inMemory);
    EXPECT_FALSE(HlsFileCache::getInstance().find(folder + "out-20.ts").inMemory) << "a writer that goes takes its files along";
    std::unique_ptr<HlsSegmentWriter> again = startedWriter(data.path(), "live/ch1", settings);
    ASSERT_NE(nullptr, again);
    feed(flv, *again);
    again.reset();
    ASSERT_TRUE(filesWritten());
    EXPECT_NE(std::string::npos, readWholeFile(folder + "stream.m3u8").find("#EXT-X-MEDIA-SEQUENCE:39\n"));
}

// A clip of 20 segments and a data folder for writers with three segments in their playlist, whose
// disk writers are held from stall() on, as a disk that does not finish its writes would hold them.
struct StalledDiskSetUp {
    StalledDiskSetUp() { settings.sliceNum = 3; }
    bool ready() const { return !flv.empty(); }
    void stall() { disk.emplace(data.path()); }
    void release() { disk.reset(); }

    testsupport::TempFolder media;
    testsupport::TempFolder data;
    const std::string flv = makeTestFlv(media.path(), 10, 12, true);
    HlsSettings settings;
    std::optional<testsupport::StalledDiskWriters> disk;
};

TEST(HlsSegmentWriter, WhileTheDiskStallsPlayersGetTheSegmentsFromMemoryAndTheFilesFollowInOrder) {
    StalledDiskSetUp setUp;
    ASSERT_TRUE(setUp.ready());
    const std::string folder = setUp.data.file("live/ch2/");

    std::unique_ptr<HlsSegmentWriter> writer = startedWriter(setUp.data.path(), "live/ch2", setUp.settings);
    ASSERT_NE(nullptr, writer);
    setUp.stall();
    feed(setUp.flv, *writer);  // returns: the engine is not held up by the disk
    EXPECT_TRUE(HlsFileCache::getInstance().find(folder + "stream.m3u8").bytes);
    EXPECT_TRUE(HlsFileCache::getInstance().find(folder + "out-20.ts").inMemory);
    EXPECT_FALSE(exists(folder + "out-20.ts"));
    EXPECT_FALSE(exists(folder + "stream.m3u8"));

    setUp.release();
    writer.reset();
    ASSERT_TRUE(filesWritten());
    EXPECT_TRUE(exists(folder + "out-10.ts"));
    EXPECT_FALSE(exists(folder + "out-1.ts")) << "the removals are queued behind the writes";
    EXPECT_NE(std::string::npos, readWholeFile(folder + "stream.m3u8").find("/hls/live/ch2/out-20.ts"));
}

// A publisher that leaves and comes back while the disk holds the first engine's files: neither writer
// waits for the disk (the first goes at once, the second is made at once), but the second one's HLS
// starts only once its folder is there, after the first one's files: it cuts nothing meanwhile, then
// goes on with the numbers the first handed out, and the playlist on disk ends as it left it.
TEST(HlsSegmentWriter, TheNextWriterOfAFolderStartsAfterTheEarlierOnesFilesAndGoesOnWithTheNumbers) {
    StalledDiskSetUp setUp;
    ASSERT_TRUE(setUp.ready());
    const std::string folder = setUp.data.file("live/ch3/");

    std::unique_ptr<HlsSegmentWriter> first = startedWriter(setUp.data.path(), "live/ch3", setUp.settings);
    ASSERT_NE(nullptr, first);
    setUp.stall();
    feed(setUp.flv, *first);
    first.reset();  // returns with every file still queued
    EXPECT_FALSE(exists(folder + "stream.m3u8"));
    std::unique_ptr<HlsSegmentWriter> second = HlsSegmentWriter::open(setUp.data.path(), "live/ch3", setUp.settings);
    ASSERT_NE(nullptr, second);
    feed(setUp.flv, *second);
    EXPECT_FALSE(HlsFileCache::getInstance().find(folder + "stream.m3u8").bytes) << "HLS starts when its folder is there";

    setUp.release();
    ASSERT_TRUE(filesWritten());
    feed(setUp.flv, *second);
    const SharedBytesRef playlist = HlsFileCache::getInstance().find(folder + "stream.m3u8").bytes;
    ASSERT_TRUE(playlist);
    const std::string served(reinterpret_cast<const char*>(playlist->data()), static_cast<size_t>(playlist->size()));
    EXPECT_NE(std::string::npos, served.find("#EXT-X-MEDIA-SEQUENCE:38\n")) << served;

    second.reset();
    ASSERT_TRUE(filesWritten());
    EXPECT_EQ(readWholeFile(folder + "stream.m3u8"), served);
    for (int n = 30; n <= 40; ++n) EXPECT_TRUE(exists(folder + "out-" + std::to_string(n) + ".ts")) << n;
    EXPECT_FALSE(exists(folder + "out-20.ts")) << "the first writer's files went before the second's removals";
}

// Segment files of earlier numberings (an earlier run's, beside an older playlist) are removed when the
// writer starts, and any that turn up are removed when its window moves: only the window and the nine
// segments before it stay, whatever else the folder holds.
TEST(HlsSegmentWriter, SegmentFilesOutsideTheWindowAndTheNineBeforeItGoWhenTheWriterStartsAndItsWindowMoves) {
    testsupport::TempFolder media;
    testsupport::TempFolder data;
    const std::string flv = makeTestFlv(media.path(), 10, 12, true);
    ASSERT_FALSE(flv.empty());
    Feeder clip(readFlvTags(flv));
    HlsSettings settings;
    settings.sliceNum = 3;
    const std::string folder = data.file("live/ch4/");
    std::filesystem::create_directories(folder + "720p");
    std::filesystem::create_directories(folder + "out-2.ts");  // a folder, whatever its name
    // The last run listed 20 to 22: the next segment is 23, so 14 to 22 are the nine before its window.
    testsupport::writeWholeFile(folder + "stream.m3u8",
                                "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:20\n#EXTINF:1.00,\n/hls/live/ch4/out-20.ts\n"
                                "#EXTINF:1.00,\n/hls/live/ch4/out-21.ts\n#EXTINF:1.00,\n/hls/live/ch4/out-22.ts\n");
    const std::vector<int> leftovers = {3, 4, 13, 500};
    for (int n : leftovers) testsupport::writeWholeFile(segmentFile(folder, n), "old");
    for (int n = 14; n <= 22; ++n) testsupport::writeWholeFile(segmentFile(folder, n), "kept");
    const std::vector<std::string> others = {"notes.txt", "out-x.ts", "out-07.ts", "out-8.ts.tmp", "720p/out-1.ts"};
    for (const std::string& name : others) testsupport::writeWholeFile(folder + name, "other");

    std::unique_ptr<HlsSegmentWriter> writer = startedWriter(data.path(), "live/ch4", settings);
    ASSERT_NE(nullptr, writer);
    clip.feed(*writer, [&] { return HlsFileCache::getInstance().find(segmentFile(folder, 23)).size > 0; });
    ASSERT_TRUE(filesWritten());
    ASSERT_TRUE(exists(segmentFile(folder, 23))) << "the first segment is cut and written";
    for (int n : leftovers) EXPECT_FALSE(exists(segmentFile(folder, n))) << n;
    for (int n = 14; n <= 22; ++n) EXPECT_EQ(readWholeFile(segmentFile(folder, n)), "kept") << n;
    for (const std::string& name : others) EXPECT_TRUE(exists(folder + name)) << name;
    EXPECT_TRUE(std::filesystem::is_directory(folder + "out-2.ts"));

    // Strays that turn up later go as the window moves. The clip's 20 segments are 23 to 42: the window
    // ends as 40 to 42, and 31 to 39 are the nine before it.
    for (int n : {5, 600}) testsupport::writeWholeFile(segmentFile(folder, n), "stray");
    clip.feed(*writer);
    writer.reset();
    ASSERT_TRUE(filesWritten());
    for (int n = 1; n <= 700; ++n) {
        if (n == 2) continue;  // the folder
        EXPECT_EQ(exists(segmentFile(folder, n)), n >= 31 && n <= 42) << n;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder + "out-2.ts"));
    for (const std::string& name : others) EXPECT_TRUE(exists(folder + name)) << name;
    EXPECT_NE(std::string::npos, readWholeFile(folder + "stream.m3u8").find("#EXT-X-MEDIA-SEQUENCE:40\n"));
}

// Out of descriptors, a segment's file of memory cannot be made, and its file perhaps not be written
// either: the segment is held in memory as bytes, so every segment the playlist lists can be served.
TEST(HlsSegmentWriter, ASegmentWhoseFileOfMemoryCannotBeMadeIsStillServedFromMemory) {
    testsupport::TempFolder media;
    testsupport::TempFolder data;
    const std::string flv = makeTestFlv(media.path(), 4, 12, true);
    ASSERT_FALSE(flv.empty());
    Feeder clip(readFlvTags(flv));
    HlsSettings settings;
    settings.sliceNum = 3;
    const std::string folder = data.file("live/ch5/");
    std::unique_ptr<HlsSegmentWriter> writer = startedWriter(data.path(), "live/ch5", settings);
    ASSERT_NE(nullptr, writer);
    // The sanitizers check the type of a virtual call the first time they meet it with a pipe of their
    // own, which would find no descriptor either: a first segment as usual, and the clock the failure's
    // line reads, meet them before.
    clip.feed(*writer, [&] { return HlsFileCache::getInstance().find(folder + "out-1.ts").size > 0; });
    (void)platform::nowMs();
    ASSERT_TRUE(filesWritten());
    testsupport::LogCapture log;
    {
        // No descriptor can be had from here: the lowest free one is past the soft limit.
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit limit {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        clip.feed(*writer);
        limit.rlim_cur = soft;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    HlsFileCache& cache = HlsFileCache::getInstance();
    const SharedBytesRef playlist = cache.find(folder + "stream.m3u8").bytes;
    ASSERT_TRUE(playlist);
    const std::string text(reinterpret_cast<const char*>(playlist->data()), static_cast<size_t>(playlist->size()));
    int listed = 0;
    for (size_t at = text.find("out-"); at != std::string::npos; at = text.find("out-", at + 1)) {
        const std::string name = text.substr(at, text.find('\n', at) - at);
        const HlsFileCache::Found found = cache.find(folder + name);
        ASSERT_EQ(found.where, HlsFileCache::Found::Where::kMemory) << name;
        ASSERT_TRUE(found.bytes) << name;
        EXPECT_EQ(found.bytes->size(), found.size) << name;
        EXPECT_EQ(found.bytes->data()[0], 0x47) << name << " starts with a transport packet";
        ++listed;
    }
    EXPECT_EQ(listed, 3) << text;
    EXPECT_TRUE(log.contains(": its bytes are held in memory instead")) << log.text();
    writer.reset();
    ASSERT_TRUE(filesWritten());
}

TEST(HlsSegmentWriter, ANameThatLeavesTheDataFolderGetsNoWriter) {
    testsupport::TempFolder data;
    for (const char* name : {"../outside", "live/../../x", "/abs/path", "live/a\\b"}) {
        EXPECT_EQ(nullptr, HlsSegmentWriter::open(data.path(), name, HlsSettings())) << name;
    }
}

// A symbolic link inside the data folder that leads out of it is found by the writer's first job, on
// the disk writers: one ERROR line, and the writer takes nothing more, making no folder or file there.
TEST(HlsSegmentWriter, AFolderThatASymbolicLinkLeadsOutOfTheDataFolderIsRefusedOnTheDiskWriters) {
    testsupport::TempFolder media;
    testsupport::TempFolder data;
    testsupport::TempFolder outside;
    const std::string flv = makeTestFlv(media.path(), 4, 12, true);
    ASSERT_FALSE(flv.empty());
    ASSERT_EQ(::symlink(outside.path().c_str(), data.file("live").c_str()), 0);
    testsupport::LogCapture log;
    std::unique_ptr<HlsSegmentWriter> writer = HlsSegmentWriter::open(data.path(), "live/ch6", HlsSettings());
    ASSERT_NE(nullptr, writer) << "made without looking at the disk";
    ASSERT_TRUE(filesWritten());
    EXPECT_TRUE(writer->takesNoMore());
    feed(flv, *writer);
    EXPECT_FALSE(HlsFileCache::getInstance().find(data.file("live/ch6/stream.m3u8")).bytes);
    writer.reset();
    ASSERT_TRUE(filesWritten());
    EXPECT_FALSE(std::filesystem::exists(outside.file("ch6")));
    const std::string line = "ERROR HLS output live/ch6 refused: the name leaves the data folder";
    const std::string text = log.text();
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "one line";
}

// A folder the disk has no room for (the disk's last inode taken) is waited for: said once, tried again as
// chunks come, at most once a second, and the segments start once it is made. A folder that cannot be for
// another reason (a plain file in its place) is refused for good, as ever.
TEST(HlsSegmentWriter, AFolderTheDiskHasNoRoomForIsTriedAgainOnceASecondUntilItIsMade) {
    testsupport::TempFolder media;
    const std::vector<FlvTag> tags = readFlvTags(makeTestFlv(media.path(), 6, 12, true));
    ASSERT_FALSE(tags.empty());
    const struct {
        const char* name;
        bool noRoom;  // else a plain file stands where the folder goes
    } cases[] = {{"a file in the folder's place", false}, {"no room", true}};
    for (const auto& tried : cases) {
        SCOPED_TRACE(tried.name);
        testsupport::TempFolder data;
        testsupport::SmallDisk disk(data.file("live"), 1 << 20, 16);
        if (tried.noRoom) {
            if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
            ASSERT_TRUE(disk.useEveryInode());
        } else {
            std::filesystem::create_directories(data.file("live"));
            testsupport::writeWholeFile(data.file("live/ch9"), "");
        }
        platform::ManualClock clock;
        platform::ScopedClockOverride installed(clock);
        testsupport::LogCapture log;
        std::unique_ptr<HlsSegmentWriter> writer = HlsSegmentWriter::open(data.path(), "live/ch9", HlsSettings());
        ASSERT_NE(nullptr, writer);
        Feeder feeder(tags);
        size_t fed = 0;
        auto feedTags = [&](size_t count) {
            feeder.feed(*writer, [&] { return ++fed % count == 0; });
            return filesWritten();
        };
        ASSERT_TRUE(feedTags(1));  // the first job has answered
        ASSERT_TRUE(feedTags(50));
        EXPECT_EQ(writer->takesNoMore(), !tried.noRoom);
        disk.free();
        ASSERT_TRUE(feedTags(50));
        EXPECT_FALSE(std::filesystem::exists(data.file("live/ch9/stream.m3u8"))) << "tried again within a second";
        clock.advanceMs(1000);
        ASSERT_TRUE(feedTags(1));  // a try, and its answer
        ASSERT_TRUE(feedTags(1000));
        writer.reset();
        ASSERT_TRUE(filesWritten());

        const std::string text = log.text();
        if (!tried.noRoom) {
            EXPECT_TRUE(log.contains("ERROR HLS output live/ch9: cannot make " + data.file("live/ch9") + ": ")) << text;
            EXPECT_FALSE(log.contains("has room")) << text;
            continue;
        }
        const std::string waits = "ERROR HLS output live/ch9: cannot make " + data.file("live/ch9") +
                                  ": No space left on device: its segments are written once its disk has room";
        EXPECT_EQ(testsupport::occurrences(text, waits), 1u) << text;
        EXPECT_EQ(testsupport::occurrences(text, "INFO HLS output live/ch9: " + data.file("live/ch9") +
                                                     " is made now that its disk has room"),
                  1u)
            << text;
        // Numbered from the first, the segments after the folder was made are on disk and listed.
        const std::string playlist = readWholeFile(data.file("live/ch9/stream.m3u8"));
        EXPECT_NE(playlist.find("\n/hls/live/ch9/out-"), std::string::npos) << playlist;
        EXPECT_TRUE(exists(data.file("live/ch9/out-1.ts")));
    }
}

}  // namespace
