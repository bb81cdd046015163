// The FLV recorder fed by a real broadcast stream: where a recording starts, appending to an earlier
// file, the key-frame modes and the closing of the record.
#include "recording/FileConsumer.h"

#include "common/BlockingJobPool.h"
#include "common/DiskWriterPool.h"
#include "files/KeyFrameMeta.h"
#include "platform/Clock.h"
#include "recording/FlvReindexList.h"
#include "common/RecordIndexLock.h"
#include "recording/RecordIndexManager.h"
#include "streams/ClientBroadcastStream.h"
#include "tests/files/FlvBytes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/FrozenDisk.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadCount.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using testsupport::eventually;
using testsupport::readWholeFile;
using testsupport::writeWholeFile;

const std::vector<uint8_t> kAvcConfig = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00, 0x1E};
const std::vector<uint8_t> kAacConfig = {0xAF, 0x00, 0x12, 0x10};

// Tag types and times of a file, "18@0 9@0 ...".
std::string layoutOf(const std::string& path) {
    std::string text;
    for (const FlvTag& tag : readFlvTags(path)) {
        text += (text.empty() ? "" : " ") + std::to_string(tag.type) + "@" + std::to_string(tag.timestamp);
    }
    return text;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class FileConsumerTest : public ::testing::Test {
protected:
    FileConsumerTest() {
        RecordIndexManager::Settings settings;
        settings.folder = folder.file("recordIndex");
        settings.purgePeriodMs = 0;
        index = std::make_unique<RecordIndexManager>(settings);
        newStream();
    }
    ~FileConsumerTest() override { stream->close(); }

    // A new publication of the channel (the previous one ends).
    void newStream() {
        if (stream) stream->close();
        stream = std::make_unique<ClientBroadcastStream>();
        stream->setApp("live");
        stream->setName("ch1");
        stream->setTimings(fastTimings());
        stream->startEngine(false);
    }

    std::unique_ptr<FileConsumer> startRecorder(const std::string& path, int mode, bool append) {
        auto recorder = std::make_unique<FileConsumer>(*index);
        recorder->recordId = recordId;
        recorder->appName = "live";
        recorder->streamName = "ch1";
        recorder->filePath = path;
        recorder->keyFrameMode = mode;
        recorder->append = append;
        recorder->setStream(stream.get());
        recorder->start();
        stream->subscribe(recorder.get());
        return recorder;
    }
    // A recorder started as recording control starts a recording, with the stream's video configuration
    // `config` (if any): its writer makes the file's folder and opens the file as its first job.
    std::unique_ptr<FileConsumer> startRecorderOpeningInWriter(const std::string& path, VideoMessage* config = nullptr) {
        auto recorder = std::make_unique<FileConsumer>(*index);
        recorder->recordId = recordId;
        recorder->appName = "live";
        recorder->streamName = "ch1";
        recorder->filePath = path;
        recorder->openInWriter();
        recorder->setStream(stream.get());
        if (config != nullptr) recorder->setVideoConfig(config);
        recorder->start();
        stream->subscribe(recorder.get());
        recorder->releaseWrites();  // its record is open
        return recorder;
    }
    // What the next start's recovery makes for the channel's unfinished record of `path`: a recorder that
    // is never started, whose stop rewrites the file with its key-frame table and finishes the record.
    std::unique_ptr<FileConsumer> recoveryRecorder(const std::string& path) {
        auto recorder = std::make_unique<FileConsumer>(*index);
        recorder->recordId = recordId;
        recorder->appName = "live";
        recorder->streamName = "ch1";
        recorder->filePath = path;
        recorder->keyFrameMode = 2;
        return recorder;
    }
    void push(std::unique_ptr<BaseMessage> message) { stream->pushMessage(message.get()); }
    // What the stream code and the registry do at the end of a recording.
    void stopRecorder(FileConsumer& recorder) {
        stream->unsubscribe(&recorder);
        recorder.setStream(nullptr);
        recorder.stop();
        ASSERT_TRUE(eventually([&] { return recorder.isFinished(); }));
    }
    // A recording of a key frame and a few frames: video at 1000, 1040, 2000 (key), audio at 1010.
    void recordFrames(FileConsumer& recorder) {
        (void)recorder;
        push(videoMessage({0x27, 0x01, 0, 0, 0, 0xEE}, 500));  // not a key frame: recording waits
        push(audioMessage({0xAF, 0x01, 0x21}, 600));         // audio before the first recorded video
        push(videoMessage({0x17, 0x01, 0, 0, 0, 0xAA}, 1000));
        push(audioMessage({0xAF, 0x01, 0x22}, 1010));
        push(videoMessage({0x27, 0x01, 0, 0, 0, 0xBB}, 1040));
        push(videoMessage({0x17, 0x01, 0, 0, 0, 0xCC}, 2000));
    }
    std::string statusOf(const std::string& id) {
        const std::string list = index->listRecordsJson();
        const size_t at = list.find("\"id\":\"" + id + "\"");
        if (at == std::string::npos) return "";
        const size_t status = list.find("\"status\":\"", at) + 10;
        return list.substr(status, list.find('"', status) - status);
    }

    testsupport::TempFolder folder;
    std::unique_ptr<RecordIndexManager> index;
    std::unique_ptr<ClientBroadcastStream> stream;
    std::string recordId = "rec-1";
};

TEST_F(FileConsumerTest, RecordingStartsAtTheFirstKeyFrameAfterTheHeaderTags) {
    const std::string path = folder.file("a.flv");
    recordId = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    auto recorder = startRecorder(path, 0, false);
    VideoMessage config(kAvcConfig.data(), static_cast<int>(kAvcConfig.size()));
    recorder->setVideoConfig(&config);
    AudioMessage audioConfig(kAacConfig.data(), static_cast<int>(kAacConfig.size()));
    recorder->setAudioConfig(&audioConfig);
    recordFrames(*recorder);
    stopRecorder(*recorder);
    EXPECT_EQ(layoutOf(path), "18@0 9@0 8@0 9@0 8@10 9@40 9@1000");
    const std::vector<FlvTag> tags = readFlvTags(path);
    EXPECT_EQ(tags[1].body, kAvcConfig);
    EXPECT_EQ(tags[3].body.back(), 0xAA);
    EXPECT_EQ(statusOf(recordId), "1") << "modes 0 and 1 close the record themselves";
}

TEST_F(FileConsumerTest, AudioOnlyStreamIsRecordedFromItsFirstMessage) {
    const std::string path = folder.file("audio.flv");
    auto recorder = startRecorder(path, 0, false);
    push(audioMessage({0xAF, 0x01, 0x21}, 300));
    push(audioMessage({0xAF, 0x01, 0x22}, 323));
    stopRecorder(*recorder);
    EXPECT_EQ(layoutOf(path), "18@0 8@0 8@23");
}

TEST_F(FileConsumerTest, AppendContinuesThirtyMillisecondsAfterTheLastCompleteTagAndDropsADamagedTail) {
    const std::string path = folder.file("old.flv");
    const std::string complete = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 1, "k")) +
                                 flvbytes::tag(8, 2000, flvbytes::aacBody(1, "a"));
    writeWholeFile(path, complete + flvbytes::tag(9, 2040, flvbytes::avcBody(false, 1, "cut off")).substr(0, 9));
    auto recorder = startRecorder(path, 0, true);
    recordFrames(*recorder);
    stopRecorder(*recorder);
    EXPECT_EQ(layoutOf(path), "9@0 8@2000 9@2030 8@2040 9@2070 9@3030");
    EXPECT_EQ(readWholeFile(path).compare(0, complete.size(), complete), 0) << "the old tags stay as they were";
}

TEST_F(FileConsumerTest, AppendWithoutAnEarlierFileOrWithAnUnreadableOneStartsANewFile) {
    const std::string missing = folder.file("missing.flv");
    auto first = startRecorder(missing, 0, true);
    recordFrames(*first);
    stopRecorder(*first);
    EXPECT_EQ(layoutOf(missing), "18@0 9@0 8@10 9@40 9@1000");

    newStream();
    const std::string broken = folder.file("broken.flv");
    writeWholeFile(broken, flvbytes::fileHeader() + "garbage");
    auto second = startRecorder(broken, 0, true);
    recordFrames(*second);
    stopRecorder(*second);
    EXPECT_EQ(readWholeFile(broken + ".bak"), flvbytes::fileHeader() + "garbage");
    EXPECT_EQ(layoutOf(broken), "18@0 9@0 8@10 9@40 9@1000");
}

TEST_F(FileConsumerTest, AppendToARecordingThatCannotBeReadNowLeavesItAsItIsAndRecordsNothing) {
    const std::string path = folder.file("kept.flv");
    const std::string bytes = flvbytes::fileHeader() + flvbytes::tag(9, 0, flvbytes::avcBody(true, 1, "k"));
    // Once with descriptors: the sanitizers' first check of each class opens one.
    auto warmUp = startRecorder(folder.file("warm-up.flv"), 0, true);
    recordFrames(*warmUp);
    stopRecorder(*warmUp);
    for (testsupport::Unreadable way : testsupport::kUnreadableWays) {
        SCOPED_TRACE(testsupport::unreadableName(way));
        newStream();
        testsupport::UnreadableFile unreadable(way, path, bytes);
        std::unique_ptr<FileConsumer> recorder;
        unreadable.whileUnreadable([&] { recorder = startRecorder(path, 0, true); });
        recordFrames(*recorder);
        stopRecorder(*recorder);
        EXPECT_EQ(unreadable.changes(), "");
    }
}

TEST_F(FileConsumerTest, ASecondDamagedRecordingIsKeptAsideBesideTheFirst) {
    const std::string broken = folder.file("broken.flv");
    for (const char* garbage : {"first", "second"}) {
        newStream();
        writeWholeFile(broken, flvbytes::fileHeader() + garbage);
        auto recorder = startRecorder(broken, 0, true);
        recordFrames(*recorder);
        stopRecorder(*recorder);
    }
    EXPECT_EQ(readWholeFile(broken + ".bak"), flvbytes::fileHeader() + "first");
    EXPECT_EQ(readWholeFile(broken + ".bak.1"), flvbytes::fileHeader() + "second");
    EXPECT_EQ(layoutOf(broken), "18@0 9@0 8@10 9@40 9@1000");
}

TEST_F(FileConsumerTest, ANewRecordingOfAnEarlierOnesNameKeepsTheEarlierFileAside) {
    const std::string path = folder.file("same-second.flv");
    std::string earlier;
    for (int round = 0; round < 2; ++round) {
        newStream();
        auto recorder = startRecorder(path, 0, false);
        recordFrames(*recorder);
        stopRecorder(*recorder);
        if (round == 0) earlier = readWholeFile(path);
    }
    ASSERT_FALSE(earlier.empty());
    EXPECT_EQ(readWholeFile(path + ".bak"), earlier) << "the first recording is not written over";
    EXPECT_EQ(layoutOf(path), "18@0 9@0 8@10 9@40 9@1000");
}

TEST_F(FileConsumerTest, ModeOneAppendKeepsTheOldKeyFramesInItsIndex) {
    const std::string path = folder.file("indexed.flv");
    auto first = startRecorder(path, 1, false);
    recordFrames(*first);
    stopRecorder(*first);
    first.reset();
    newStream();
    auto second = startRecorder(path, 1, true);
    recordFrames(*second);
    stopRecorder(*second);
    second.reset();
    std::unique_ptr<KeyFrameMeta> meta = LoadKeyFrameMeta(path);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->times, (std::vector<uint32_t>{0, 1000, 1030, 2030}));
}

// The "filepositions" numbers of the first tag's keyframes object.
std::vector<uint64_t> keyFramePositions(const std::vector<uint8_t>& metaData) {
    static const char kName[] = "filepositions";
    std::vector<uint64_t> positions;
    auto at = std::search(metaData.begin(), metaData.end(), kName, kName + std::strlen(kName));
    if (at == metaData.end()) return positions;
    size_t offset = static_cast<size_t>(at - metaData.begin()) + std::strlen(kName);
    if (offset + 5 > metaData.size() || metaData[offset] != 0x0A) return positions;
    const uint32_t count = uint32_t(metaData[offset + 1]) << 24 | uint32_t(metaData[offset + 2]) << 16 |
                           uint32_t(metaData[offset + 3]) << 8 | metaData[offset + 4];
    offset += 5;
    for (uint32_t i = 0; i < count && offset + 9 <= metaData.size(); ++i, offset += 9) {
        uint64_t bits = 0;
        for (int b = 1; b <= 8; ++b) bits = bits << 8 | metaData[offset + b];
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        positions.push_back(static_cast<uint64_t>(value));
    }
    return positions;
}

TEST_F(FileConsumerTest, ModeTwoRewritesTheFileWithKeyFramesBeforeItClosesTheRecord) {
    const std::string path = folder.file("seekable.flv");
    recordId = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    auto recorder = startRecorder(path, 2, false);
    recordFrames(*recorder);
    {
        // While the record index is busy the rewrite cannot close the record: the file stays listed.
        RecordIndexLock busy(index->lockPath(), "a test's hold");
        stream->unsubscribe(recorder.get());
        recorder->setStream(nullptr);
        recorder->stop();
        EXPECT_TRUE(FlvReindexList::getInstance().contains(path));
        EXPECT_FALSE(recorder->isFinished());
    }
    ASSERT_TRUE(eventually([&] { return recorder->isFinished(); }));
    EXPECT_FALSE(FlvReindexList::getInstance().contains(path));
    EXPECT_EQ(statusOf(recordId), "1");
    EXPECT_FALSE(exists(path + ".new.flv"));

    EXPECT_EQ(layoutOf(path), "18@0 9@0 8@10 9@40 9@1000") << "the old onMetaData is replaced";
    const std::string file = readWholeFile(path);
    const std::vector<FlvTag> tags = readFlvTags(path);
    const std::vector<uint64_t> positions = keyFramePositions(tags[0].body);
    ASSERT_EQ(positions.size(), 2u);
    for (uint64_t position : positions) {
        ASSERT_LT(position + 11, file.size());
        EXPECT_EQ(file[position], 9) << position;
        EXPECT_EQ(static_cast<uint8_t>(file[position + 11]) >> 4, 1) << position;
    }
    std::unique_ptr<KeyFrameMeta> rebuilt = LoadKeyFrameMeta(path);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->positions, positions) << "c.meta describes the new file";
}

TEST_F(FileConsumerTest, ModeTwoLeavesAFileWithoutVideoAsItIsAndStillClosesTheRecord) {
    const std::string path = folder.file("voice.flv");
    recordId = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    auto recorder = startRecorder(path, 2, false);
    push(audioMessage({0xAF, 0x01, 0x21}, 300));
    push(audioMessage({0xAF, 0x01, 0x22}, 323));
    stopRecorder(*recorder);
    EXPECT_EQ(layoutOf(path), "18@0 8@0 8@23");
    EXPECT_EQ(statusOf(recordId), "1");
}

TEST_F(FileConsumerTest, RecorderWhoseFileNeverOpenedFinishesAtOnceWithoutTheIndex) {
    recordId = index->addRecord("", "live", "ch1", "/nowhere/x.flv", {}, false).value_or("");
    // Under a plain file, where no folder can be made.
    testsupport::writeWholeFile(folder.file("plain"), "");
    auto recorder = startRecorder(folder.file("plain/x.flv"), 0, false);
    recordFrames(*recorder);
    stream->unsubscribe(recorder.get());
    recorder->stop();
    EXPECT_TRUE(recorder->isFinished());
    EXPECT_EQ(statusOf(recordId), "0");
}

TEST_F(FileConsumerTest, RecoveredRecordingIsRewrittenByARecorderThatNeverStarted) {
    const std::string path = folder.file("left.flv");
    auto first = startRecorder(path, 0, false);
    recordFrames(*first);
    stopRecorder(*first);
    recordId = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    index->stopRecords(recordId, "live", "ch1");

    auto recovered = recoveryRecorder(path);
    recovered->stop();
    ASSERT_TRUE(eventually([&] { return recovered->isFinished(); }));
    EXPECT_EQ(statusOf(recordId), "1");
    EXPECT_EQ(keyFramePositions(readFlvTags(path)[0].body).size(), 2u);
}

// A rewrite that the disk refuses (here a file-size limit, as a full disk refuses it) leaves the file as it
// was, playable, and the record is still finished; one WARN says what the file lacks without the table
// and that nothing tries again.
TEST_F(FileConsumerTest, ARefusedRewriteLeavesTheFileAsItWasAndSaysWhatItLacks) {
    const std::string path = folder.file("unindexed.flv");
    auto first = startRecorder(path, 0, false);
    recordFrames(*first);
    stopRecorder(*first);
    const std::string before = readWholeFile(path);
    recordId = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    index->stopRecords(recordId, "live", "ch1");

    testsupport::LogCapture log;
    auto recovered = recoveryRecorder(path);
    const std::string line = "WARN the key-frame table of " + path + " is not written: its copy with the table (" +
                             path + ".new.flv) failed (File too large); the recording stays as it was, without the "
                             "table: it plays whole and this server's players seek in it by the server's own index, "
                             "but a player of the file itself (a copy, an upload) cannot seek in it; the rewrite is "
                             "not tried again";
    {
        // The index waits meanwhile: its own save is not what the limit is for.
        RecordIndexLock busy(index->lockPath(), "a test's hold");
        testsupport::FileSizeLimit full(before.size() / 2);
        recovered->stop();
        ASSERT_TRUE(eventually([&] { return log.contains(line); })) << log.text();
    }
    ASSERT_TRUE(eventually([&] { return recovered->isFinished(); }));
    EXPECT_EQ(statusOf(recordId), "1");
    EXPECT_EQ(readWholeFile(path), before);
    EXPECT_FALSE(exists(path + ".new.flv"));
}

// The recovery of a record whose file never came to be (the stop came before its disk or its record
// answered): the record is deleted, never finished, and the line says so.
TEST_F(FileConsumerTest, ARecoveredRecordWhoseFileDoesNotExistIsDeletedNotFinished) {
    const std::string path = folder.file("never.flv");
    recordId = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    const std::string kept = index->addRecord("", "live", "ch1", folder.file("other.flv"), {}, false).value_or("");
    testsupport::LogCapture log;

    auto recovered = recoveryRecorder(path);
    recovered->stop();
    ASSERT_TRUE(eventually([&] { return recovered->isFinished(); }));
    EXPECT_EQ(statusOf(recordId), "") << index->listRecordsJson();
    EXPECT_EQ(statusOf(kept), "0") << "the channel's other record stays";
    EXPECT_TRUE(log.contains("record index: the record of live/ch1 lists " + path +
                             ", which does not exist: the record is deleted, not finished"))
        << log.text();
    EXPECT_FALSE(log.contains("Open flv file for reading error")) << log.text();
}

// A disk that stalls: the writer thread waits until the test lets it go on.
class StalledDiskRecorder : public FileConsumer {
public:
    using FileConsumer::FileConsumer;
    ~StalledDiskRecorder() override { resume(); }
    void resume() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stalled_ = false;
        }
        wake_.notify_all();
    }

protected:
    void beforeWrite() override {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !stalled_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stalled_ = true;
};

TEST_F(FileConsumerTest, AStalledDiskKeepsTheQueueWithinItsBoundAndTheFileResumesAtAKeyFrame) {
    const std::string path = folder.file("stalled.flv");
    auto recorder = std::make_unique<StalledDiskRecorder>(*index);
    recorder->recordId = recordId;
    recorder->filePath = path;
    recorder->maxQueuedBytes = 200000;
    recorder->setStream(stream.get());
    recorder->start();
    stream->subscribe(recorder.get());
    VideoMessage config(kAvcConfig.data(), static_cast<int>(kAvcConfig.size()));
    recorder->setVideoConfig(&config);

    // 20 s at 25 frames a second, 10 KB a frame, a key frame every 25 frames: five times the bound.
    testsupport::LogCapture log;
    std::vector<uint8_t> body(10000, 0x55);
    int64_t largestQueue = 0;
    auto pushFrame = [&](int i) {
        body[0] = i % 25 == 0 ? 0x17 : 0x27;
        body[1] = 0x01;
        body[5] = static_cast<uint8_t>(i);
        push(videoMessage(body, 1000 + i * 40));
        largestQueue = std::max(largestQueue, recorder->queuedBytes());
    };
    for (int i = 0; i < 500; ++i) pushFrame(i);
    EXPECT_LE(largestQueue, 200000);
    EXPECT_GT(recorder->droppedTags(), 400);

    // The disk comes back: the file plays, every stretch after a gap starting at a key frame.
    recorder->resume();
    ASSERT_TRUE(eventually([&] { return recorder->queuedBytes() == 0; }));
    for (int i = 500; i < 530; ++i) pushFrame(i);
    stopRecorder(*recorder);
    EXPECT_TRUE(log.contains("the disk does not keep up"));
    EXPECT_TRUE(log.contains("frames (") && log.contains("bytes) were dropped")) << log.text();
    const std::vector<FlvTag> tags = readFlvTags(path);
    ASSERT_GT(tags.size(), 3u);
    int32_t previous = -1;
    int gaps = 0;
    for (const FlvTag& tag : tags) {
        if (tag.type != 9 || tag.body.size() < 2 || tag.body[1] != 0x01) continue;
        if (previous >= 0 && tag.timestamp - previous > 40) {
            EXPECT_EQ(tag.body[0], 0x17) << "the stretch at " << tag.timestamp << " starts without a key frame";
            ++gaps;
        }
        previous = tag.timestamp;
    }
    EXPECT_GE(gaps, 1);
}

// A disk that refuses the recording's writes (here a file-size limit, as a full disk refuses them): the
// file ends on its last whole tag, its header's duration is that tag's time rather than the time of
// the tags the disk refused, and one ERROR line names the file and the error. Once the disk takes
// writes again, the file goes on from the next key frame; the frames before it are dropped, with two
// lines that say the disk refused them and how much was dropped (the second one also when the
// recording ends first).
TEST_F(FileConsumerTest, ARefusingDiskEndsTheFileOnItsLastWholeTagAndTheFileGoesOnFromAKeyFrame) {
    for (const bool diskComesBack : {false, true}) {
        SCOPED_TRACE(diskComesBack ? "the disk comes back" : "the recording stops while the disk refuses");
        newStream();
        const std::string path = folder.file(diskComesBack ? "back.flv" : "full.flv");
        auto recorder = startRecorder(path, 0, false);
        VideoMessage config(kAvcConfig.data(), static_cast<int>(kAvcConfig.size()));
        recorder->setVideoConfig(&config);
        testsupport::LogCapture log;
        // 2000-byte frames, 25 a second, a key frame every 10.
        std::vector<uint8_t> body(2000, 0x55);
        auto pushFrames = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                body[0] = i % 10 == 0 ? 0x17 : 0x27;
                body[1] = 0x01;
                push(videoMessage(body, 1000 + i * 40));
            }
            ASSERT_TRUE(eventually([&] { return recorder->queuedBytes() == 0; }));
        };
        pushFrames(0, 60);
        auto full = std::make_unique<testsupport::FileSizeLimit>(std::filesystem::file_size(path) + 5000);
        pushFrames(60, 120);  // two of them fit, half of the third's bytes
        if (diskComesBack) {
            full.reset();
            // A decoder configuration is always written, and it is no key frame: the file still goes on
            // only from the key frame at 130.
            push(videoMessage(kAvcConfig, 1000 + 124 * 40));
            pushFrames(125, 135);
        }
        stopRecorder(*recorder);
        full.reset();

        const std::vector<FlvTag> tags = readFlvTags(path);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(flvBytesOf(tags), static_cast<size_t>(std::filesystem::file_size(path))) << "a torn tag at the end";
        std::vector<int32_t> times;
        for (const FlvTag& tag : tags) {
            if (tag.type == 9 && tag.body[1] == 0x01) times.push_back(tag.timestamp);
        }
        std::vector<int32_t> expected;
        for (int i = 0; i < 62; ++i) expected.push_back(i * 40);
        if (diskComesBack) {
            for (int i = 130; i < 135; ++i) expected.push_back(i * 40);
        }
        EXPECT_EQ(times, expected);
        EXPECT_EQ(metaDataDuration(tags.front()), static_cast<int>(expected.back() / 1000));
        const std::string text = log.text();
        const std::string refused = "recording " + path + ": the disk refused a write (File too large)";
        EXPECT_EQ(text.find(refused), text.rfind(refused)) << "logged once";
        EXPECT_NE(text.find("ERROR " + refused), std::string::npos) << text;
        // The warning says what happened: the disk refused, it did not fall behind.
        EXPECT_TRUE(log.contains("WARN recording " + path + ": the disk refused a write; frames are dropped up to the "
                                 "next key frame"))
            << text;
        EXPECT_FALSE(log.contains("does not keep up")) << text;
        EXPECT_EQ(log.contains("recording " + path + ": written again; 63 frames (126000 bytes) were dropped"),
                  diskComesBack)
            << text;
        EXPECT_EQ(log.contains("recording " + path + ": closed before the disk took its writes again; 58 frames "
                               "(116000 bytes) were dropped"),
                  !diskComesBack)
            << text;
    }
}

// A recording whose writer opens its file while the disk has no room for its dated folder (the disk's
// last inode taken): it waits for room, dropping what comes, and tries again at a key frame at most once
// a second; once a try finds room the file starts at that key frame, headed by the newest decoder
// configuration the stream sent meanwhile. An error no room mends (a plain file where the folder should
// be) ends the recording at once, as ever.
TEST_F(FileConsumerTest, AFileThatTheDiskHasNoRoomForOpensAtAKeyFrameOnceItHasAndNoOtherErrorIsWaitedOut) {
    const struct {
        const char* name;
        bool noRoom;  // else a plain file stands where the dated folder goes
    } cases[] = {{"a file in the folder's place", false}, {"no room", true}};
    for (const auto& tried : cases) {
        SCOPED_TRACE(tried.name);
        newStream();
        const std::string base = folder.file(tried.noRoom ? "disk" : "plain");
        testsupport::SmallDisk disk(base, 1 << 20, 16);
        if (tried.noRoom) {
            if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?): " << std::strerror(errno);
            ASSERT_TRUE(disk.useEveryInode());
        } else {
            writeWholeFile(folder.file("plain/2026"), "");
        }
        const std::string path = base + "/2026/12/17/rec.flv";
        platform::ManualClock clock;
        platform::ScopedClockOverride installed(clock);
        testsupport::LogCapture log;
        VideoMessage config(kAvcConfig.data(), static_cast<int>(kAvcConfig.size()));
        auto recorder = startRecorderOpeningInWriter(path, &config);
        auto drained = [&] { return eventually([&] { return recorder->queuedBytes() == 0; }); };

        recordFrames(*recorder);  // key frames at 1000 and 2000
        ASSERT_TRUE(drained());
        // A new decoder configuration while the file waits, then a key frame before a second has passed.
        const std::vector<uint8_t> newConfig = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x4D, 0x00, 0x28};
        push(videoMessage(newConfig, 2500));
        disk.free();
        push(videoMessage({0x17, 0x01, 0, 0, 0, 0xD1}, 3000));
        ASSERT_TRUE(drained());
        EXPECT_FALSE(exists(path)) << "tried again within a second";
        clock.advanceMs(1000);
        push(videoMessage({0x27, 0x01, 0, 0, 0, 0xD2}, 3040));  // no key frame: nothing to begin from
        push(videoMessage({0x17, 0x01, 0, 0, 0, 0xD3}, 4000));
        push(audioMessage({0xAF, 0x01, 0x23}, 4010));
        push(videoMessage({0x27, 0x01, 0, 0, 0, 0xD4}, 4040));
        stopRecorder(*recorder);

        const std::string text = log.text();
        const std::string opening = "recording of live/ch1: " + path + " cannot be opened (";
        if (!tried.noRoom) {
            EXPECT_TRUE(log.contains("ERROR " + opening + "Not a directory): nothing is recorded")) << text;
            EXPECT_FALSE(log.contains("waits for room")) << text;
            EXPECT_FALSE(exists(path));
            continue;
        }
        EXPECT_EQ(testsupport::occurrences(text, "ERROR " + opening + "No space left on device): the recording waits "
                                                 "for room on its disk and begins at a key frame once it has some"),
                  1u)
            << text;
        EXPECT_EQ(testsupport::occurrences(text, "WARN recording " + path + ": the disk refused a write; frames are "
                                                 "dropped up to the next key frame"),
                  1u)
            << text;
        // Dropped: the four frames before the disk was freed, the key frame at 3000 that came too soon after
        // the last try, and the frame after it.
        EXPECT_TRUE(log.contains("INFO recording " + path + ": written again; 6 frames (")) << text;
        EXPECT_FALSE(log.contains("nothing is recorded")) << text;
        // Times go on from the publication's first frame, as after any gap.
        EXPECT_EQ(layoutOf(path), "18@0 9@0 9@3000 8@3010 9@3040");
        const std::vector<FlvTag> tags = readFlvTags(path);
        ASSERT_EQ(tags.size(), 5u);
        EXPECT_EQ(tags[1].body, newConfig);
        EXPECT_EQ(tags[2].body[5], 0xD3);
    }
}

// A new recording of the name of an earlier file, which must first be moved aside as .bak, on a disk that
// has no room for the new name (a small ext4 disk full to its last block, its folder's block full of
// names): the recording waits for room as for a folder, the move said once, and once the disk has room
// the move and the opening are tried again at a key frame; the earlier file is kept and the new one
// starts at that key frame.
TEST_F(FileConsumerTest, AnEarlierFileThatCannotBeMovedAsideForWantOfRoomIsMovedOnceTheDiskHasRoom) {
    testsupport::TempFolder images;
    // Not frozen here: a small ext4 disk of its own, whose folders need blocks for new names.
    testsupport::FrozenDisk disk(images.path(), folder.file("ext4"));
    if (!disk.usable()) GTEST_SKIP() << disk.why();
    const std::string dated = folder.file("ext4/2026/12/17");
    std::filesystem::create_directories(dated);
    const std::string path = dated + "/rec.flv";
    writeWholeFile(path, "an earlier recording");
    const std::string filler = folder.file("ext4/filler");
    // ext4 reserves room for data not yet on the disk generously and gives back what it did not need once
    // the data is: each fill is synced and tried again until nothing more fits, so that no block comes
    // free later by itself.
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    int names = 0;
    for (bool more = true; more;) {
        more = false;
        while (::write(fd, block.data(), block.size()) > 0) more = true;
        while (::link(path.c_str(), (dated + "/" + std::to_string(names)).c_str()) == 0) {
            ++names;
            more = true;
        }
        ASSERT_EQ(errno, ENOSPC) << names << " names";
        ::fsync(fd);
        ::sync();
    }
    ::close(fd);
    // A folder of many names is indexed by their hashes, so a name can still find room in another of its
    // blocks than the one a refused link needed: names are added until the .bak name itself finds none.
    const std::string bak = path + ".bak";
    bool bakFits = true;
    for (int tries = 0; tries < 100000 && (bakFits = ::link(path.c_str(), bak.c_str()) == 0); ++tries) {
        ::unlink(bak.c_str());
        (void)::link(path.c_str(), (dated + "/" + std::to_string(names++) + "-more").c_str());
    }
    ASSERT_FALSE(bakFits);
    ASSERT_EQ(errno, ENOSPC);

    platform::ManualClock clock;
    platform::ScopedClockOverride installed(clock);
    testsupport::LogCapture log;
    auto recorder = startRecorderOpeningInWriter(path);
    auto drained = [&] { return eventually([&] { return recorder->queuedBytes() == 0; }); };
    recordFrames(*recorder);  // key frames at 1000 and 2000
    ASSERT_TRUE(drained());
    clock.advanceMs(1000);
    push(videoMessage({0x17, 0x01, 0, 0, 0, 0xD1}, 3000));  // a try while the disk is still full
    ASSERT_TRUE(drained());
    ::unlink(filler.c_str());
    clock.advanceMs(1000);
    push(videoMessage({0x17, 0x01, 0, 0, 0, 0xD3}, 4000));
    push(videoMessage({0x27, 0x01, 0, 0, 0, 0xD4}, 4040));
    stopRecorder(*recorder);

    const std::string text = log.text();
    EXPECT_EQ(testsupport::occurrences(text, "ERROR Can't rename the file " + path), 1u) << text;
    EXPECT_EQ(testsupport::occurrences(text, "ERROR recording of live/ch1: " + path + " cannot be opened (No space left "
                                             "on device): the recording waits for room"),
              1u)
        << text;
    EXPECT_EQ(readWholeFile(path + ".bak"), "an earlier recording");
    EXPECT_EQ(layoutOf(path), "18@0 9@3000 9@3040");
}

// Recordings write on the few threads of the shared disk writers: fifty at once add no thread, and one
// whose disk stalls holds up only itself. It drops up to its key frame within its bound while the others
// record and close their files, and it writes again once its disk is back.
TEST_F(FileConsumerTest, FiftyRecordingsShareTheDiskWritersAndAStalledDiskHoldsUpOnlyItsOwnRecording) {
    constexpr int kRecordings = 50;
    struct Channel {
        std::unique_ptr<ClientBroadcastStream> stream;
        std::unique_ptr<FileConsumer> recorder;
    };
    auto startChannel = [&](int number, std::unique_ptr<FileConsumer> recorder) {
        Channel channel;
        channel.stream = std::make_unique<ClientBroadcastStream>();
        channel.stream->setApp("live");
        channel.stream->setName("ch" + std::to_string(number));
        channel.stream->setTimings(fastTimings());
        channel.stream->startEngine(false);
        recorder->filePath = folder.file(channel.stream->getName() + ".flv");
        recorder->setStream(channel.stream.get());
        recorder->start();
        channel.stream->subscribe(recorder.get());
        channel.recorder = std::move(recorder);
        return channel;
    };
    // 1000-byte frames, a key frame every 10.
    std::vector<uint8_t> body(1000, 0x55);
    auto pushFrames = [&](Channel& channel, int from, int to) {
        for (int i = from; i < to; ++i) {
            body[0] = i % 10 == 0 ? 0x17 : 0x27;
            body[1] = 0x01;
            channel.stream->pushMessage(videoMessage(body, 1000 + i * 40).get());
        }
    };
    auto stopChannel = [](Channel& channel) {
        channel.stream->unsubscribe(channel.recorder.get());
        channel.recorder->setStream(nullptr);
        channel.recorder->stop();
    };
    auto videoTimes = [](const std::string& path) {
        std::vector<int32_t> times;
        for (const FlvTag& tag : readFlvTags(path)) {
            if (tag.type == 9) times.push_back(tag.timestamp);
        }
        return times;
    };

    // The pools' threads start with their first use, as the stream tasks' did: the disk writers', and
    // the blocking jobs' that close the records.
    (void)DiskWriterPool::shared();
    (void)DiskWriterPool::calls();
    (void)BlockingJobPool::shared();
    // The disk pools start a thread in the place of a job that has not returned within 2 s (the stalled
    // recording's, or any on a machine so busy that a write takes that long): theirs, not the recordings'.
    const auto threadsOfOthers = [] {
        return testsupport::threadCount() - DiskWriterPool::shared().threadCount() -
               DiskWriterPool::calls().threadCount();
    };
    const int threadsBefore = threadsOfOthers();
    std::vector<Channel> channels;
    for (int i = 0; i < kRecordings; ++i) channels.push_back(startChannel(i, std::make_unique<FileConsumer>(*index)));
    auto stalledRecorder = std::make_unique<StalledDiskRecorder>(*index);
    StalledDiskRecorder& stalled = *stalledRecorder;
    stalled.maxQueuedBytes = 30000;
    Channel stalledChannel = startChannel(kRecordings, std::move(stalledRecorder));
    EXPECT_EQ(threadsOfOthers(), threadsBefore) << "a recording starts no thread of its own";

    // 40 frames each: the stalled recording's bound takes the first 30.
    testsupport::LogCapture log;
    for (Channel& channel : channels) pushFrames(channel, 0, 40);
    pushFrames(stalledChannel, 0, 40);
    EXPECT_EQ(stalled.queuedBytes(), 30000);
    EXPECT_EQ(stalled.droppedTags(), 10);
    EXPECT_TRUE(log.contains("recording " + stalled.filePath + ": the disk does not keep up (30000 bytes wait)"));

    // Meanwhile the others write every frame and close their files.
    for (Channel& channel : channels) stopChannel(channel);
    for (Channel& channel : channels) {
        ASSERT_TRUE(eventually([&] { return channel.recorder->isFinished(); })) << channel.recorder->filePath;
        EXPECT_EQ(videoTimes(channel.recorder->filePath).size(), 40u) << channel.recorder->filePath;
    }
    EXPECT_EQ(threadsOfOthers(), threadsBefore) << "closing a recording starts no thread either";
    EXPECT_EQ(stalled.queuedBytes(), 30000) << "the stalled recording has written nothing yet";

    // Its disk comes back: the queue is written, and the recording goes on at the next key frame.
    stalled.resume();
    ASSERT_TRUE(eventually([&] { return stalled.queuedBytes() == 0; }));
    pushFrames(stalledChannel, 40, 50);
    stopChannel(stalledChannel);
    ASSERT_TRUE(eventually([&] { return stalled.isFinished(); }));
    EXPECT_TRUE(log.contains("recording " + stalled.filePath + ": written again; 10 frames (10000 bytes) were dropped"))
        << log.text();
    std::vector<int32_t> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(i * 40);
    for (int i = 40; i < 50; ++i) expected.push_back(i * 40);
    EXPECT_EQ(videoTimes(stalled.filePath), expected);
    for (Channel& channel : channels) channel.stream->close();
    stalledChannel.stream->close();
}
}  // namespace
