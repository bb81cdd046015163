// The time-shift files and thread of a stream with `playback` on, on a manual clock: record times on the
// hour timeline, the key-frame index, the switch to the next hour's files, reopening a file whose last
// record was cut short, the hourly recordings and the clean-up of old files and recordings.
#include "streams/ClientBroadcastStreamWithPlayback.h"

#include "common/DiskWriterPool.h"
#include "platform/Clock.h"
#include "streams/StreamServices.h"
#include "streams/TimeShiftFiles.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

struct Record {
    int kind;
    uint32_t time;
    std::vector<uint8_t> payload;
};

std::vector<Record> recordsOf(const std::string& path) {
    std::vector<Record> records;
    const std::string bytes = readWholeFile(path);
    size_t at = 0;
    while (at + 9 <= bytes.size()) {
        const MediaRecordHeader header = decodeMediaRecordHeader(reinterpret_cast<const uint8_t*>(bytes.data() + at));
        if (at + 9 + header.length > bytes.size()) break;
        records.push_back({header.kind, header.time,
                           std::vector<uint8_t>(bytes.begin() + static_cast<long>(at + 9),
                                                bytes.begin() + static_cast<long>(at + 9 + header.length))});
        at += 9 + header.length;
    }
    return records;
}

std::vector<std::pair<uint32_t, uint32_t>> indexOf(const std::string& path) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    const std::string bytes = readWholeFile(path);
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const auto* entry = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        entries.emplace_back(getLittleEndian32(entry), getLittleEndian32(entry + 4));
    }
    return entries;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class TimeShiftStreamTest : public testing::Test {
protected:
    TimeShiftStreamTest() : override_(clock_) {}

    void startStream(int keepPlaybackDays = 0) {
        stream_.setApp("live");
        stream_.setName("ch");
        stream_.setPlayback(true);
        stream_.setKeepPlaybackDays(keepPlaybackDays);
        stream_.setDataFolder(folder_.path() + "ch");
        ClientBroadcastStream::Timings timings = fastTimings();
        timings.timeShiftPassMs = 5;
        stream_.setTimings(timings);
        stream_.start();
    }
    std::string hourFile(int day, int hour) const {
        return folder_.path() + "ch/2026/3/" + std::to_string(day) + "/" + std::to_string(hour) + "/playback.dat";
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride override_;
    testsupport::TempFolder folder_;
    ClientBroadcastStreamWithPlayback stream_;
};

TEST_F(TimeShiftStreamTest, RecordsGoOnTheHourTimelineWithKeyFramesIndexedAndTheNextHourGetsNewFiles) {
    testsupport::LogCapture log;
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 15, 250));
    startStream();
    stream_.pushMessage(videoMessage({0x17, 0x01, 0xA1}, 1000).get());
    stream_.pushMessage(audioMessage({0xAF, 0x01, 0xB1}, 1040).get());
    stream_.pushMessage(videoMessage({0x27, 0x01, 0xA2}, 1080).get());
    NotifyMessage data("\x02\x00\x01x", 4);
    data.setTimestamp(1090);
    stream_.pushMessage(&data);  // passed on, not written
    clock_.setWallMs(localWallMs(2026, 3, 10, 11, 0, 0, 100));
    stream_.pushMessage(audioMessage({0xAF, 0x01, 0xB2}, 1100).get());
    stream_.pushMessage(videoMessage({0x17, 0x01, 0xA3}, 1140).get());
    ASSERT_TRUE(closeAndLetGo(stream_));

    const uint32_t first = 30 * 60000 + 15 * 1000 + 250;
    const std::vector<Record> ten = recordsOf(hourFile(10, 10));
    ASSERT_EQ(ten.size(), 3u);
    EXPECT_EQ(ten[0].kind, 0);
    EXPECT_EQ(ten[0].time, first);
    EXPECT_EQ(ten[0].payload, (std::vector<uint8_t>{0x17, 0x01, 0xA1}));
    EXPECT_EQ(ten[1].kind, 1);
    EXPECT_EQ(ten[1].time, first + 40);
    EXPECT_EQ(ten[2].time, first + 80);
    EXPECT_EQ(indexOf(hourFile(10, 10) + ".index"), (std::vector<std::pair<uint32_t, uint32_t>>{{0, first}}));

    const std::vector<Record> eleven = recordsOf(hourFile(10, 11));
    ASSERT_EQ(eleven.size(), 2u);
    EXPECT_EQ(eleven[0].time, 100u);  // a new anchor from the clock
    EXPECT_EQ(eleven[1].time, 140u);
    // The key frame's entry points at the start of its record, written after the 12-byte audio record.
    EXPECT_EQ(indexOf(hourFile(10, 11) + ".index"), (std::vector<std::pair<uint32_t, uint32_t>>{{12, 140}}));
    // New hour files are the normal case: nothing about them above debug level.
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("playback.dat") != std::string::npos) {
            EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
        }
    }
}

TEST_F(TimeShiftStreamTest, AFileWhoseLastRecordWasCutGoesOnAfterItsLastCompleteRecord) {
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0, 0));
    std::filesystem::create_directories(folder_.path() + "ch/2026/3/10/10");
    std::vector<uint8_t> existing = timeshift::encodeRecord(0, 5, reinterpret_cast<const uint8_t*>("\x17\x01"), 2);
    uint8_t cut[9];
    encodeMediaRecordHeader({1, 6, 100}, cut);
    existing.insert(existing.end(), cut, cut + 9);
    existing.insert(existing.end(), 10, 0xEE);  // 10 of its 100 bytes
    writeWholeFile(hourFile(10, 10), std::string(existing.begin(), existing.end()));
    uint8_t entry[8];
    timeshift::encodeIndexEntry(0, 5, entry);
    writeWholeFile(hourFile(10, 10) + ".index", std::string(reinterpret_cast<char*>(entry), 8) + "xyz");

    startStream();
    stream_.pushMessage(videoMessage({0x17, 0x01, 0xC1}, 0).get());
    ASSERT_TRUE(closeAndLetGo(stream_));

    const std::vector<Record> records = recordsOf(hourFile(10, 10));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload, (std::vector<uint8_t>{0x17, 0x01, 0xC1}));
    EXPECT_EQ(readWholeFile(hourFile(10, 10)).size(), 11u + 12u) << "the cut record is gone";
    EXPECT_EQ(indexOf(hourFile(10, 10) + ".index"),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 5}, {11, 30 * 60000}}));
}

TEST_F(TimeShiftStreamTest, CleanUpAtFivePastTenKeepsThisAndTheLastHourAndQueuesExpiredRecordings) {
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 5, 0, 0));
    for (int hour = 0; hour <= 10; ++hour) {
        std::filesystem::create_directories(folder_.path() + "ch/2026/3/10/" + std::to_string(hour));
        writeWholeFile(hourFile(10, hour), "x");
        writeWholeFile(hourFile(10, hour) + ".index", "");
    }
    std::filesystem::create_directories(folder_.path() + "ch/2026/3/9/23");
    writeWholeFile(hourFile(9, 23), "x");
    std::filesystem::create_directories(folder_.path() + "ch/2026/3/7");
    std::filesystem::create_directories(folder_.path() + "ch/2026/3/8");
    writeWholeFile(folder_.path() + "ch/2026/3/7/5.flv", "old");
    writeWholeFile(folder_.path() + "ch/2026/3/8/5.flv", "kept");
    FakeRecordIndex index;
    StreamServices services;
    services.recordIndex = &index;
    ScopedStreamServices scoped(services);

    startStream(3);
    ASSERT_TRUE(eventually([&] { return !isFolder(folder_.path() + "ch/2026/3/10/8"); }));
    for (int hour = 0; hour <= 8; ++hour) EXPECT_FALSE(isFolder(folder_.path() + "ch/2026/3/10/" + std::to_string(hour)));
    EXPECT_TRUE(isFolder(folder_.path() + "ch/2026/3/10/9"));
    EXPECT_TRUE(isFolder(folder_.path() + "ch/2026/3/10/10"));
    EXPECT_FALSE(isFolder(folder_.path() + "ch/2026/3/9/23"));
    // Three days back is 7 March: its hourly recordings go, with their records. The record is marked
    // after the file is deleted, so the test waits for the record (the deleting thread must be done
    // with the index before the index goes).
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(index.mutex);
        return std::find(index.calls.begin(), index.calls.end(), "removed live/ch /2026/3/7/5.flv") != index.calls.end();
    }));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() + "ch/2026/3/7/5.flv"));
    EXPECT_TRUE(std::filesystem::exists(folder_.path() + "ch/2026/3/8/5.flv"));
    ASSERT_TRUE(closeAndLetGo(stream_));
}

TEST_F(TimeShiftStreamTest, HourlyRecordingsFollowTheClockAfterEarlierOnesAreRecovered) {
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 59, 59, 0));
    FakeRecordIndex index;
    index.filesByStatus[RecordIndexStatus::kStopped] = "/x/2026/3/10/8.flv";
    FakeRecording recording;
    StreamServices services;
    services.recordIndex = &index;
    services.recording = &recording;
    ScopedStreamServices scoped(services);

    startStream();
    ASSERT_TRUE(eventually([&] { return recording.count() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(index.mutex);
        EXPECT_EQ(index.calls, (std::vector<std::string>{"recover live/ch"}));
    }
    clock_.setWallMs(localWallMs(2026, 3, 10, 11, 0, 1, 0));
    ASSERT_TRUE(eventually([&] { return recording.count() >= 3; }));
    ASSERT_TRUE(closeAndLetGo(stream_));
    std::vector<std::string> calls = recording.takeCalls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "start 10");
    EXPECT_EQ(calls[1], "stop -");
    EXPECT_EQ(calls[2], "start 11");
    EXPECT_EQ(calls[3], "stop closing");
}

// A time-shift stream whose disk stalls: each write waits at the gate while it is shut.
class StalledTimeShiftStream : public ClientBroadcastStreamWithPlayback {
public:
    explicit StalledTimeShiftStream(testsupport::Gate& disk) : disk_(disk) {}
    ~StalledTimeShiftStream() override {
        disk_.open();  // a test that failed half-way still ends
        close();
    }

protected:
    void beforeWrite() override { disk_.pass(); }

private:
    testsupport::Gate& disk_;
};

// While the disk stalls the queue stays within its bound: what would pass it is dropped, and then video
// and audio up to the next key frame that fits, so the hour's file goes on from a key frame after the
// gap, with that frame's own time.
TEST_F(TimeShiftStreamTest, AStalledDiskDropsUpToTheNextKeyFrameAndTheHourFileGoesOnFromIt) {
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0, 0));
    testsupport::Gate disk;
    StalledTimeShiftStream stalled(disk);
    stalled.setApp("live");
    stalled.setName("st");
    stalled.setPlayback(true);
    stalled.setDataFolder(folder_.path() + "st");
    stalled.setTimings(fastTimings());
    stalled.m_maxQueuedBytes = 68000;
    stalled.start();

    // A frame of 1000 bytes every 40 ms, a key frame every 10, each followed by an audio frame: the
    // bound takes frames 0 to 66 and their audio.
    constexpr size_t kFrameBytes = 1000;
    std::vector<uint8_t> frame(kFrameBytes, 0x55);
    auto push = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            frame[0] = i % 10 == 0 ? 0x17 : 0x27;
            frame[1] = 0x01;
            stalled.pushMessage(videoMessage(frame, i * 40).get());
            stalled.pushMessage(audioMessage({0xAF, 0x01, static_cast<uint8_t>(i)}, i * 40 + 20).get());
        }
    };
    testsupport::LogCapture log;
    push(0, 85);
    const std::string data = folder_.path() + "st/2026/3/10/10/playback.dat";
    EXPECT_TRUE(log.contains("time-shift files in " + stalled.getDataFolder() +
                             ": the disk does not keep up (67201 bytes wait)"));
    // The disk comes back: what was queued is written, then the stream goes on at its next key frame.
    disk.open();
    const uintmax_t queued = 67 * (9 + kFrameBytes) + 67 * (9 + 3);
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return std::filesystem::file_size(data, error) == queued;
    }));
    push(85, 100);
    ASSERT_TRUE(closeAndLetGo(stalled));
    EXPECT_TRUE(log.contains("time-shift files in " + stalled.getDataFolder() + ": written again; 46 frames ("));

    std::vector<int> frames;
    for (const Record& record : recordsOf(data)) {
        if (record.kind == 0) frames.push_back(static_cast<int>(record.time - 30 * 60000) / 40);
        if (record.kind == 1) {
            EXPECT_EQ(static_cast<int>(record.time - 30 * 60000 - 20) / 40, record.payload[2]) << "with its frame";
        }
    }
    std::vector<int> expected;
    for (int i = 0; i < 67; ++i) expected.push_back(i);
    for (int i = 90; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(recordsOf(data).size(), 2 * expected.size());
    const std::vector<std::pair<uint32_t, uint32_t>> index = indexOf(data + ".index");
    ASSERT_EQ(index.size(), 8u) << "key frames 0, 10, ... 60 and 90";
    EXPECT_EQ(index.back().second, 30u * 60000 + 90 * 40);
    EXPECT_EQ(index.back().first, queued) << "it points at the frame after the gap";
}

// Closing a time-shift stream while the disk holds its writes returns at once; the stream stays held,
// for deferred deletion, until the disk has taken what was queued and the hour's files are closed.
TEST_F(TimeShiftStreamTest, CloseReturnsWhileTheDiskHoldsTheHourFileWhichIsWrittenWholeAfterIt) {
    clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0, 0));
    testsupport::Gate disk;
    StalledTimeShiftStream stalled(disk);
    stalled.setApp("live");
    stalled.setName("held");
    stalled.setPlayback(true);
    stalled.setDataFolder(folder_.path() + "held");
    stalled.setTimings(fastTimings());
    stalled.start();
    for (int i = 0; i < 10; ++i) stalled.pushMessage(videoMessage({i == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01}, i * 40).get());
    ASSERT_TRUE(eventually([&] { return disk.arrivals() == 1; }));

    {
        CloseOnAThread closer(stalled);
        EXPECT_TRUE(closer.returned()) << "close waited for the disk";
        EXPECT_TRUE(stalled.isHeld());
        disk.open();
    }
    ASSERT_TRUE(eventually([&] { return !stalled.isHeld(); }));
    EXPECT_EQ(recordsOf(folder_.path() + "held/2026/3/10/10/playback.dat").size(), 10u);
}

// An hour whose folder the disk has no room for (its last inode taken) waits for room: said once, what
// comes meanwhile dropped, and tried again at a key frame at most once a second; once a try finds room the
// rest of the hour is written from that key frame, at its own place in the hour. A folder that cannot be
// for another reason (a plain file in its place) loses the hour, as ever.
TEST_F(TimeShiftStreamTest, AnHourFileTheDiskHasNoRoomForIsWrittenFromAKeyFrameOnceItHas) {
    const struct {
        const char* name;
        bool noRoom;  // else a plain file stands where the year's folder goes
    } cases[] = {{"a file in the folder's place", false}, {"no room", true}};
    for (const auto& tried : cases) {
        SCOPED_TRACE(tried.name);
        const std::string dataFolder = folder_.path() + (tried.noRoom ? "full" : "plain");
        testsupport::SmallDisk disk(dataFolder, 1 << 20, 16);
        if (tried.noRoom) {
            if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
            ASSERT_TRUE(disk.useEveryInode());
        } else {
            std::filesystem::create_directories(dataFolder);
            writeWholeFile(dataFolder + "/2026", "");
        }
        clock_.setWallMs(localWallMs(2026, 3, 10, 10, 30, 0, 0));
        testsupport::LogCapture log;
        ClientBroadcastStreamWithPlayback stream;
        stream.setApp("live");
        stream.setName(tried.noRoom ? "full" : "plain");
        stream.setPlayback(true);
        stream.setDataFolder(dataFolder);
        stream.setTimings(fastTimings());
        stream.start();
        auto push = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                const uint8_t frameType = i % 10 == 0 ? 0x17 : 0x27;
                stream.pushMessage(videoMessage({frameType, 0x01, uint8_t(i)}, i * 40).get());
                stream.pushMessage(audioMessage({0xAF, 0x01, uint8_t(i)}, i * 40 + 20).get());
            }
            return DiskWriterPool::shared().waitUntilWritten(std::chrono::seconds(60)).empty();
        };
        ASSERT_TRUE(push(0, 20));
        disk.free();
        ASSERT_TRUE(push(20, 30));  // a key frame within a second of the last try
        clock_.advanceMs(1000);
        ASSERT_TRUE(push(30, 45));
        ASSERT_TRUE(closeAndLetGo(stream));

        const std::string data = dataFolder + "/2026/3/10/10/playback.dat";
        const std::string text = log.text();
        if (!tried.noRoom) {
            EXPECT_TRUE(log.contains("time-shift file " + data + " cannot be opened for writing: nothing more of this "
                                     "hour is written"))
                << text;
            EXPECT_FALSE(log.contains("once its disk has room")) << text;
            EXPECT_FALSE(std::filesystem::exists(data));
            continue;
        }
        EXPECT_EQ(testsupport::occurrences(text, "ERROR time-shift file " + data + " cannot be opened for writing (No "
                                                 "space left on device): the rest of this hour is written from a key "
                                                 "frame once its disk has room"),
                  1u)
            << text;
        const std::string dropping = "WARN time-shift files in " + dataFolder + ": the disk refused a write";
        EXPECT_EQ(testsupport::occurrences(text, dropping), 1u) << text;
        // Frames 0 to 29 with their sound, the key frame at 20 having come too soon after the last try.
        EXPECT_TRUE(log.contains("INFO time-shift files in " + dataFolder + ": written again; 60 frames (")) << text;
        // From the key frame at 30, the first record at the place in the hour where it came.
        const uint32_t first = 30 * 60000 + 1000;
        std::vector<int> frames;
        for (const Record& record : recordsOf(data)) {
            if (record.kind == 0) frames.push_back(record.payload[2]);
            EXPECT_EQ(record.time, first + (record.payload[2] - 30) * 40 + (record.kind == 0 ? 0 : 20));
        }
        std::vector<int> expected;
        for (int i = 30; i < 45; ++i) expected.push_back(i);
        EXPECT_EQ(frames, expected);
        // Its key frames 30 and 40, ten frames and their sound (12 bytes each with its header) apart.
        const std::vector<std::pair<uint32_t, uint32_t>> index = {{0, first}, {240, first + 400}};
        EXPECT_EQ(indexOf(data + ".index"), index);
    }
}

}  // namespace
