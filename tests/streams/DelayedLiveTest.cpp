#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/DelayBufferFile.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using testsupport::eventually;

using Bytes = std::vector<uint8_t>;

// Waits (up to 5 s) until the condition holds.
size_t bufferFileCount(const std::string& folder) {
    std::error_code error;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/_buff", error)) {
        if (entry.path().extension() == ".dat") ++count;
    }
    return count;
}

TEST(DelayBufferFileTest, RecordsAreLittleEndianAndByteExact) {
    testsupport::TempFolder folder;
    std::string path = folder.file("one.dat");
    FILE* file = fopen(path.c_str(), "wb");
    const uint8_t payload[] = {0x17, 0x01, 0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(delaybuffer::writeRecord(file, delaybuffer::kVideo, 40000, payload, sizeof(payload)));
    fclose(file);
    std::string bytes = testsupport::readWholeFile(path);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
              (Bytes{0x01, 0x40, 0x9C, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x17, 0x01, 0xAA, 0xBB, 0xCC}));
}

TEST(DelayBufferFileTest, ReaderStopsAtTruncatedAndOversizedRecords) {
    testsupport::TempFolder folder;
    struct Case {
        std::string bytes;
        int complete;
    };
    const Case cases[] = {
        {std::string("\x03\x10\x00\x00\x00\x01\x00\x00\x00\x42", 10), 1},        // type 3: read (as audio later)
        {std::string("\x02\x10\x00\x00\x00\x05\x00\x00\x00\x42", 10), 0},        // payload cut short
        {std::string("\x02\x10\x00\x00", 4), 0},                                 // header cut short
        {std::string("\x01\x10\x00\x00\x00\xFF\xFF\xFF\x7F\x42\x42", 11), 0},    // absurd length
        {std::string("\x02\x10\x00\x00\x00\x00\x00\x00\x00", 9), 1},             // empty payload
    };
    for (const Case& c : cases) {
        std::string path = folder.file("case.dat");
        testsupport::writeWholeFile(path, c.bytes);
        FILE* file = fopen(path.c_str(), "rb");
        delaybuffer::Record record;
        int complete = 0;
        while (delaybuffer::readRecord(file, &record)) ++complete;
        fclose(file);
        EXPECT_EQ(complete, c.complete);
    }
}

class DelayedStream : public ::testing::Test {
protected:
    void SetUp() override {
        stream_.setApp("live");
        stream_.setName("ch1");
        stream_.setDataFolder(folder_.path() + "ch1");
        stream_.setDelaySeconds(10);
        stream_.setTimings(fastTimings());
        stream_.start();
        stream_.subscribe(&consumer_);
    }
    void TearDown() override {
        stream_.close();
        stream_.unsubscribe(&consumer_);
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride clockOverride_{clock_};
    testsupport::TempFolder folder_;
    ClientBroadcastStream stream_;
    RecordingConsumer consumer_;
};

TEST_F(DelayedStream, SpillsOnlyPastTheDelayAndReplaysAtThePaceOfTheTimestamps) {
    // Eleven seconds of one video and one audio message a second: at most 10000 ms apart, no spill.
    for (int second = 0; second <= 10; ++second) {
        auto video = videoMessage({second == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(second)}, second * 1000);
        stream_.pushMessage(video.get());
        auto audio = audioMessage({0xAF, 0x01, uint8_t(second)}, second * 1000);
        stream_.pushMessage(audio.get());
    }
    auto data = std::unique_ptr<BaseMessage>(new NotifyMessage("\x02\x00\x01x", 4));
    stream_.pushMessage(data.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(bufferFileCount(stream_.getDataFolder()), 0u);
    EXPECT_EQ(consumer_.count(), 0u);

    // 10001 ms past the oldest queued message: the whole queue goes into one file.
    auto trigger = audioMessage({0xAF, 0x01, 0xEE}, 10001);
    stream_.pushMessage(trigger.get());
    // The records of the first record's time leave at once; the others wait for the clock.
    ASSERT_TRUE(eventually([&] { return consumer_.count() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(consumer_.count(), 2u);

    clock_.advanceMs(4010);  // up to 4010 ms after the first record
    ASSERT_TRUE(eventually([&] { return consumer_.count() >= 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(consumer_.count(), 10u);  // seconds 0 to 4, video and audio

    clock_.advanceMs(10000);
    ASSERT_TRUE(eventually([&] { return consumer_.count() >= 23; }));
    std::vector<Received> got = consumer_.received();
    ASSERT_EQ(got.size(), 23u);  // 22 media messages and the trigger; the data message is not delayed
    EXPECT_EQ(got[0].payload, (Bytes{0x17, 0x01, 0}));
    EXPECT_EQ(got[0].className, "VideoMessage");
    EXPECT_EQ(got[1].className, "AudioMessage");
    EXPECT_EQ(got[22].payload, (Bytes{0xAF, 0x01, 0xEE}));
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].timestamp, got[i - 1].timestamp);
    // Replayed files are deleted.
    EXPECT_TRUE(eventually([&] { return bufferFileCount(stream_.getDataFolder()) == 0; }));
}

TEST_F(DelayedStream, CloseDeletesBufferFilesAndTheBufferFolder) {
    for (int i = 0; i < 30; ++i) {
        auto video = videoMessage({0x27, 0x01, uint8_t(i)}, i * 1000);
        stream_.pushMessage(video.get());
    }
    ASSERT_TRUE(eventually([&] { return consumer_.count() >= 1; }));
    ASSERT_TRUE(closeAndLetGo(stream_));
    EXPECT_FALSE(std::filesystem::exists(stream_.getDataFolder() + "/_buff"));
}

// A data folder that cannot hold buffer files (here its parent is a file): the queue keeps only the
// newest delay, from a key frame; one line says so, and one more, with the count of messages dropped,
// once files can be written again. Every message is either delivered or counted as dropped.
TEST(DelayedLiveFailureTest, WhileBufferFilesFailTheQueueKeepsTheLastDelayFromAKeyFrame) {
    testsupport::LogCapture log;
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride(clock);
    testsupport::TempFolder folder;
    const std::string parent = folder.file("data");
    testsupport::writeWholeFile(parent, "");
    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch1");
    stream.setDataFolder(parent + "/ch1");
    stream.setDelaySeconds(10);
    stream.setTimings(fastTimings());
    stream.start();
    RecordingConsumer consumer;
    stream.subscribe(&consumer);

    int pushed = 0;
    auto second = [&](int s) {
        stream.pushMessage(videoMessage({s % 5 == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(s)}, s * 1000).get());
        stream.pushMessage(audioMessage({0xAF, 0x01, uint8_t(s)}, s * 1000).get());
        pushed += 2;
    };
    for (int s = 0; s <= 60; ++s) second(s);
    // Seconds 50 to 60 at most, starting at the key frame of second 50 or later.
    ASSERT_TRUE(eventually([&] { return stream.delayQueueSize() <= 22; })) << stream.delayQueueSize();
    const std::string failure = "delayed live live/ch1: cannot create a buffer file in " + parent + "/ch1/_buff";
    EXPECT_TRUE(log.contains(failure)) << log.text();
    const std::string text = log.text();
    EXPECT_EQ(text.find(failure, text.find(failure) + 1), std::string::npos) << "one line per failure episode";
    EXPECT_EQ(consumer.count(), 0u);

    std::filesystem::remove(parent);
    std::filesystem::create_directory(parent);
    second(61);  // past the delay again: this spill works
    ASSERT_TRUE(eventually([&] { return log.contains("delayed live live/ch1: buffer files are written again; "); }));
    // The sender paces from the first record it replays; the rest follow once the clock has moved on.
    ASSERT_TRUE(eventually([&] { return consumer.count() >= 1; }));
    clock.advanceMs(20000);
    const std::string marker = "buffer files are written again; ";
    const std::string again = log.text().substr(log.text().find(marker) + marker.size());
    const int dropped = std::stoi(again);
    EXPECT_GT(dropped, 0);
    // What the newest push left within the delay stays queued: no later message moves the stream on.
    ASSERT_TRUE(eventually([&] {
        return static_cast<int>(consumer.count() + stream.delayQueueSize()) + dropped == pushed;
    })) << consumer.count() << " delivered, " << stream.delayQueueSize() << " queued and " << dropped
        << " dropped of " << pushed;
    std::vector<Received> got = consumer.received();
    EXPECT_EQ(got.front().className, "VideoMessage");
    EXPECT_EQ(got.front().payload[0], 0x17);
    EXPECT_GE(got.front().payload[2], 50);
    stream.close();
    stream.unsubscribe(&consumer);
}

// A disk that does not answer: the publisher's pushes go on, the queue waits for the buffer file being
// made up to twice the delay and then keeps only the newest delay; once the disk is back the stream goes
// on from a key frame and says how many messages it dropped.
TEST(DelayedLiveFailureTest, WhileTheDiskStallsThePublisherGoesOnAndTheQueueKeepsTheLastDelay) {
    testsupport::LogCapture log;
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride(clock);
    testsupport::TempFolder folder;
    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch2");
    stream.setDataFolder(folder.file("ch2"));
    stream.setDelaySeconds(10);
    stream.setTimings(fastTimings());
    stream.start();
    RecordingConsumer consumer;
    stream.subscribe(&consumer);
    testsupport::StalledDiskWriters disk(folder.path());

    auto second = [&](int s) {
        stream.pushMessage(videoMessage({s % 5 == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(s)}, s * 1000).get());
        stream.pushMessage(audioMessage({0xAF, 0x01, uint8_t(s)}, s * 1000).get());
    };
    // Past the delay from second 11 on: the first spill asks for its file, which waits for the disk.
    for (int s = 0; s <= 60; ++s) second(s);
    const std::string stall = "delayed live live/ch2: the disk does not keep up with the buffer files in ";
    ASSERT_TRUE(eventually([&] { return log.contains(stall); })) << log.text();
    // At most twice the delay waits: seconds 40 to 60.
    ASSERT_TRUE(eventually([&] { return stream.delayQueueSize() <= 42; })) << stream.delayQueueSize();
    EXPECT_EQ(consumer.count(), 0u) << "nothing is replayed before its file is written";

    disk.release();
    second(61);  // past the delay whatever the last trim left
    ASSERT_TRUE(eventually([&] { return log.contains("delayed live live/ch2: buffer files are written again; "); }))
        << log.text();
    // The sender paces from the first record it replays; the rest follow once the clock has moved on.
    ASSERT_TRUE(eventually([&] { return consumer.count() >= 1; }));
    clock.advanceMs(80000);
    ASSERT_TRUE(eventually([&] {
        std::vector<Received> got = consumer.received();
        return !got.empty() && got.back().timestamp >= 60000;
    })) << consumer.count();
    std::vector<Received> got = consumer.received();
    // Nothing was taken before the file was made: the stream goes on from a key frame of second 40 or
    // later.
    EXPECT_EQ(got.front().className, "VideoMessage");
    EXPECT_EQ(got.front().payload[0], 0x17);
    EXPECT_GE(got.front().payload[2], 40);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].timestamp, got[i - 1].timestamp);
    stream.close();
    stream.unsubscribe(&consumer);
}

// Closing a delayed stream while the disk holds its buffer file returns at once (the closer may be a
// network loop); the stream stays held, for deferred deletion, until the disk has made the file and the
// buffer files are gone. No file-system call of the stream passes the held disk meanwhile.
TEST(DelayedLiveFailureTest, CloseReturnsWhileTheDiskHoldsABufferFileAndTheFilesGoOnceItIsBack) {
    testsupport::LogCapture log;
    testsupport::TempFolder folder;
    ClientBroadcastStream stream;
    stream.setApp("live");
    stream.setName("ch3");
    stream.setDataFolder(folder.file("ch3"));
    stream.setDelaySeconds(10);
    stream.setTimings(fastTimings());
    stream.start();
    testsupport::StalledDiskWriters disk(folder.path());
    for (int s = 0; s <= 11; ++s) {
        stream.pushMessage(videoMessage({s == 0 ? uint8_t(0x17) : uint8_t(0x27), 0x01, uint8_t(s)}, s * 1000).get());
    }
    const std::string held = "a job on buffer files in " + stream.getDataFolder() + "/_buff has not returned";
    ASSERT_TRUE(eventually([&] { return log.contains(held); })) << log.text();

    {
        CloseOnAThread closer(stream);
        EXPECT_TRUE(closer.returned()) << "close waited for the disk";
        EXPECT_TRUE(stream.isHeld());
        EXPECT_FALSE(std::filesystem::exists(stream.getDataFolder() + "/_buff")) << "made past the held disk";
        disk.release();
    }
    ASSERT_TRUE(eventually([&] { return !stream.isHeld(); }));
    EXPECT_FALSE(std::filesystem::exists(stream.getDataFolder() + "/_buff"));
}

}  // namespace
