#include "common/ServerUtil.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using testsupport::eventually;

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

class RecordingStream : public ::testing::Test {
protected:
    RecordingStream() : services_(makeServices()) {
        stream_.setApp("live");
        stream_.setName("ch1");
        stream_.setTimings(fastTimings());
    }
    ~RecordingStream() override { stream_.close(); }

    StreamServices makeServices() {
        StreamServices services;
        services.recordIndex = &index_;
        services.recording = &recording_;
        services.recordingTurns = &turns_;
        return services;
    }

    platform::ManualClock clock_;
    platform::ScopedClockOverride clockOverride_{clock_};
    FakeRecordIndex index_;
    FakeRecording recording_;
    RecordingTurns turns_;
    ScopedStreamServices services_;
    // A publisher's connection; it outlives the stream that holds it, as a counted one does.
    FakeConnection connection_;
    ClientBroadcastStream stream_;
};

TEST_F(RecordingStream, RecordTypeOneResumesTheOpenRecordByItsBaseName) {
    stream_.setRecordType(1);
    index_.filesByStatus[RecordIndexStatus::kRecording] = "/data/live/ch1/2013/7/5/abc.flv";
    stream_.start();
    ASSERT_TRUE(eventually([&] { return recording_.count() > 0; }));
    EXPECT_EQ(recording_.takeCalls(), (std::vector<std::string>{"start abc"}));
}

TEST_F(RecordingStream, RecordTypeTwoContinuesTheFileOnlyWithinTheAppendTime) {
    stream_.setRecordType(2);
    stream_.setTimeToAppend(60);
    index_.filesByStatus[RecordIndexStatus::kRecording] = "/data/live/ch1/show.flv";
    index_.startTicks["live/ch1"] = 1234;
    index_.stopTicks["live/ch1"] = static_cast<uint64_t>(platform::nowMs() - 59000);
    stream_.start();
    ASSERT_TRUE(eventually([&] { return recording_.count() > 0; }));
    EXPECT_EQ(recording_.takeCalls(), (std::vector<std::string>{"start /data/live/ch1/show.flv append"}));
    ASSERT_TRUE(closeAndLetGo(stream_));  // the recording stops on the disk threads
    EXPECT_EQ(recording_.takeCalls(), (std::vector<std::string>{"stop closing"}));

    ClientBroadcastStream later;
    later.setApp("live");
    later.setName("ch1");
    later.setRecordType(2);
    later.setTimeToAppend(60);
    later.setTimings(fastTimings());
    index_.filesByStatus[RecordIndexStatus::kRecording] = "/data/live/ch1/show.flv";
    // Exactly the append time ago: the start begins a new file, while the recording monitor (which
    // stops a recording only when the last stop is more than the append time ago) leaves it alone, so
    // its thread cannot add a call while this one is checked.
    index_.stopTicks["live/ch1"] = static_cast<uint64_t>(platform::nowMs() - 60000);
    later.start();
    ASSERT_TRUE(eventually([&] { return recording_.count() > 0; }));
    std::vector<std::string> calls = recording_.takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(startsWith(calls[0], "start [live_ch1]_")) << calls[0];
    EXPECT_EQ(index_.calls, (std::vector<std::string>{"recover live/ch1"}));
    later.close();
}

// Publications of one channel held while the record index does not answer (an encoder that reconnects),
// two of them closed meanwhile: each decides once the one before has begun its recording and, if closed,
// stopped it, in publish order, and each new file is named by a second of its own although all three
// began within one.
TEST_F(RecordingStream, HeldPublicationsOfAChannelDecideInPublishOrderUnderNamesOfTheirOwn) {
    {
        std::lock_guard<std::mutex> lock(index_.mutex);
        index_.holdAnswers = true;
    }
    std::vector<std::unique_ptr<ClientBroadcastStream>> publications;
    for (int n = 0; n < 3; ++n) {
        auto& publication = publications.emplace_back(std::make_unique<ClientBroadcastStream>());
        publication->setApp("live");
        publication->setName("ch1");
        publication->setRecordType(2);
        publication->setTimings(fastTimings());
        publication->start();
        publication->pushMessage(videoMessage({0x17, 0x01, 0x65}, 0).get());
        if (n < 2) publication->close();  // its recording begins all the same, and stops at once
    }
    // The index answers what it was asked, the last asked first.
    ASSERT_TRUE(eventually([&] {
        (void)index_.answerHeld();
        return recording_.count() >= 5;
    }));
    const int64_t second = platform::wallNowMs() / 1000;
    auto start = [&](int64_t at) { return "start " + ServerUtil::timestampedNameAt("live", "ch1", at * 1000); };
    using Done = std::pair<const ClientBroadcastStream*, std::string>;
    const std::vector<Done> expected = {
        {publications[0].get(), start(second)},     {publications[0].get(), "stop closing"},
        {publications[1].get(), start(second + 1)}, {publications[1].get(), "stop closing"},
        {publications[2].get(), start(second + 2)}};
    std::vector<Done> done;
    for (const FakeRecording::Call& call : recording_.callsOn("ch1")) done.emplace_back(call.stream, call.text);
    EXPECT_EQ(done, expected);
    for (const auto& publication : publications) EXPECT_TRUE(closeAndLetGo(*publication));
}

TEST_F(RecordingStream, MonitorSplitsByIntervalAndNeverSplitsRecordTypeOne) {
    stream_.setRecordType(0);
    stream_.setIntervalMinutes(30);
    stream_.start();
    stream_.setRecordStartTick(static_cast<uint64_t>(platform::nowMs() - 30 * 60000 + 1));
    stream_.setRecordStatus(RecordStatus::kRecording);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(recording_.takeCalls().empty());
    clock_.advanceMs(1);
    ASSERT_TRUE(eventually([&] { return recording_.count() >= 1; }));
    std::vector<std::string> calls = recording_.takeCalls();
    EXPECT_TRUE(startsWith(calls[0], "split [live_ch1]_")) << calls[0];
    EXPECT_TRUE(calls[0].size() > 9 && calls[0].compare(calls[0].size() - 7, 7, " marked") == 0) << calls[0];
}

// While the next file cannot be begun the recording goes on in its file: the monitor tries the split
// again at each pass, one WARN names the file and the reason, and once the split goes on the file's
// time starts anew (no further split) and a later wait is said again.
TEST_F(RecordingStream, ASplitWhoseNextFileCannotBeOpenedIsTriedAgainAndSaidOnce) {
    testsupport::LogCapture log;
    stream_.setRecordType(2);
    stream_.setIntervalMinutes(1);
    stream_.setRecordFile("/data/live/ch1/first.flv");
    {
        std::lock_guard<std::mutex> lock(recording_.mutex);
        const std::string noDescriptor = "its next file cannot be opened (Too many open files)";
        recording_.splitRefusals = {noDescriptor, noDescriptor, noDescriptor, ""};
    }
    stream_.setRecordStartTick(static_cast<uint64_t>(platform::nowMs() - 60000));
    stream_.setRecordStatus(RecordStatus::kRecording);
    stream_.startEngine(false);
    ASSERT_TRUE(eventually([&] { return recording_.count() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // passes after the split: none splits again
    std::vector<std::string> calls = recording_.takeCalls();
    ASSERT_EQ(calls.size(), 4u);
    for (const std::string& call : calls) EXPECT_TRUE(startsWith(call, "split [live_ch1]_")) << call;
    const std::string warning = "WARN recording of live/ch1 goes on in /data/live/ch1/first.flv past its interval "
                                "time: its next file cannot be opened (Too many open files); the split is tried "
                                "again every second";
    const std::string text = log.text();
    const size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "said once\n" << text;
    EXPECT_TRUE(log.contains("start recording because interval time arrives, live/ch1")) << text;

    stream_.setRecordFile("/data/live/ch1/second.flv");
    {
        std::lock_guard<std::mutex> lock(recording_.mutex);
        recording_.splitRefusals = {"the record index does not take the record of its next file", ""};
    }
    clock_.advanceMs(60000);
    ASSERT_TRUE(eventually([&] { return recording_.count() >= 2; }));
    EXPECT_TRUE(eventually([&] {
        return log.contains("WARN recording of live/ch1 goes on in /data/live/ch1/second.flv past its interval time: "
                            "the record index does not take the record of its next file; the split is tried again "
                            "every second");
    })) << log.text();
}

TEST_F(RecordingStream, MonitorLeavesRecordTypeOneAlone) {
    stream_.setRecordType(1);
    stream_.setIntervalMinutes(1);
    stream_.setTimeToAppend(1);
    stream_.start();
    stream_.setRecordStartTick(1);
    stream_.setRecordStatus(RecordStatus::kRecording);
    index_.setStopTick("live/ch1", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(recording_.takeCalls().empty());
}

TEST_F(RecordingStream, MonitorSplitsBySizeInSixtyFourBits) {
    testsupport::TempFolder folder;
    std::string file = folder.file("big.flv");
    int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (int64_t(1) << 30) + 1), 0);  // a sparse 1 GiB + 1 byte file
    close(fd);
    FakeRecorder recorder("FileConsumer", file);
    stream_.setRecordType(2);
    stream_.setSplitFileMegabytes(4096);  // 4096 MB: the product overflows 32 bits
    stream_.setRecorder(&recorder);
    stream_.setRecordStatus(RecordStatus::kRecording);
    stream_.startEngine(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(recording_.takeCalls().empty());

    stream_.setSplitFileMegabytes(1024);
    ASSERT_TRUE(eventually([&] { return recording_.count() >= 1; }));
    std::vector<std::string> calls = recording_.takeCalls();
    EXPECT_TRUE(startsWith(calls[0], "split [live_ch1]_")) << calls[0];
    EXPECT_EQ(calls[0].find("marked"), std::string::npos) << calls[0];
    stream_.setRecorder(nullptr);
}

TEST_F(RecordingStream, MonitorStopsAndClosesThePublisherWithoutData) {
    stream_.setRecordType(0);
    stream_.setTimeToAppend(60);
    stream_.setPublisherConnection(&connection_);
    stream_.setWithConnection(false);
    stream_.setRecordStatus(RecordStatus::kRecording);
    index_.setStopTick("live/ch1", static_cast<uint64_t>(platform::nowMs() - 60000));
    stream_.startEngine(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(recording_.takeCalls().empty());
    clock_.advanceMs(1);
    ASSERT_TRUE(eventually([&] { return recording_.count() > 0; }));
    EXPECT_EQ(recording_.takeCalls(), (std::vector<std::string>{"stop - marked"}));
    ASSERT_TRUE(eventually([&] { return !connection_.taken().empty(); }));
    stream_.close();
    EXPECT_EQ(connection_.taken()[0], "close");
}

// The stream notes the tick of each message it records, and the recording monitor's next pass hands it
// to the record index (not every message: the index is the process's).
TEST_F(RecordingStream, PushWhileRecordingKeepsTheStopTickCurrent) {
    stream_.setRecordType(1);
    stream_.start();
    stream_.setRecordStatus(RecordStatus::kRecording);
    clock_.advanceMs(500);
    auto message = audioMessage({0xAF, 0x01}, 0);
    stream_.pushMessage(message.get());
    const auto now = static_cast<uint64_t>(platform::nowMs());
    EXPECT_EQ(stream_.lastRecordedTick(), now);
    EXPECT_TRUE(eventually([&] { return index_.getStopTick("live/ch1") == now; }));
    ASSERT_TRUE(closeAndLetGo(stream_));
    EXPECT_EQ(recording_.takeCalls(), (std::vector<std::string>{"stop closing"}));
}

}  // namespace
