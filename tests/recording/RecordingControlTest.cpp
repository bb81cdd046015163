// StartRecording and StopRecording on a real stream, with the live-channel store, the record index and a
// registry of the test's own.
#include "recording/RecordingControl.h"

#include "common/BlockingJobPool.h"
#include "common/RecordIndexFile.h"
#include "common/ServerUtil.h"
#include "tests/support/FlvTestReader.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "recording/FileConsumer.h"
#include "recording/MP4SegmentFiles.h"
#include "recording/RecorderFactory.h"
#include "recording/RecordIndexManager.h"
#include "recording/RecordingServices.h"
#include "server/config/LiveInfoStore.h"
#include "server/core/RootFolder.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogLines.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UnreadableFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using testsupport::eventually;

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int64_t localMs(int year, int month, int day) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = 12;
    time.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&time)) * 1000;
}

// Holds the lane of the blocking-job pool on which a recorder closes its record, until released: a
// stopped recorder then stays in the registry's book, as it does while the recording manager holds the
// record index. The held jobs fill every thread the lane may take and queue ahead of any closing.
class HeldRecordClosings {
public:
    HeldRecordClosings() {
        BlockingJobPool& pool = BlockingJobPool::shared();
        for (int i = 0; i < pool.threadCount(); ++i) {
            const bool queued = pool.submit(
                [state = state_] {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->released; });
                },
                BlockingJobPool::Kind::kTransferProgram);
            EXPECT_TRUE(queued);
        }
    }
    ~HeldRecordClosings() { release(); }
    HeldRecordClosings(const HeldRecordClosings&) = delete;
    HeldRecordClosings& operator=(const HeldRecordClosings&) = delete;

    void release() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->released = true;
        }
        state_->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool released = false;  // mutex
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Holds a recovery where it has read the index and is about to hand a file in to be finished.
class HeldFinaliser : public RecordFinaliser {
public:
    HeldFinaliser(RecordFinaliser& inner, testsupport::Gate& gate) : inner_(inner), gate_(gate) {}
    bool finalise(const std::string& id, const std::string& app, const std::string& name, const std::string& path,
                  bool timeShift, bool mp4, const std::string& createDate) override {
        gate_.pass();
        return inner_.finalise(id, app, name, path, timeShift, mp4, createDate);
    }

private:
    RecordFinaliser& inner_;
    testsupport::Gate& gate_;
};

std::unique_ptr<RecordIndexManager> makeIndex(const std::string& indexFolder) {
    RecordIndexManager::Settings settings;
    settings.folder = indexFolder;
    settings.purgePeriodMs = 0;
    return std::make_unique<RecordIndexManager>(settings);
}

class RecordingControlTest : public ::testing::Test {
protected:
    RecordingControlTest() {
        ::mkdir(folder.file("conf").c_str(), 0755);
        setRootFolder(folder.path());
        writeChannel("flv", 0);
        clock.setWallMs(localMs(2013, 7, 5));
        stream.setApp("live");
        stream.setName("ch1");
        stream.setDataFolder(folder.file("data/live/ch1"));
        stream.setTimings(fastTimings());
        stream.startEngine(false);
    }
    ~RecordingControlTest() override {
        control.stopRecording(stream, true, false);
        stream.close();
    }
    void writeChannel(const char* format, int liveProperty, int recordType = 1) {
        testsupport::writeWholeFile(folder.file("conf/liveinfo.xml"),
                                    std::string("<lives><live id=\"1\" appname=\"live\" livename=\"ch1\" format=\"") +
                                        format + "\" liveProperty=\"" + std::to_string(liveProperty) +
                                        "\" recordType=\"" + std::to_string(recordType) + "\"/></lives>");
        loadLiveInfos();
    }
    std::string dated(const std::string& name) { return folder.file("data/live/ch1/2013/7/5/") + name; }
    // An attribute of the record of that file as the index lists it ("status", "createDate"), "" when it
    // has none.
    std::string recordAttributeOf(const std::string& path, const std::string& name) {
        const std::string list = index->listRecordsJson();
        const size_t named = list.find("\"fileName\":\"" + path + "\"");
        if (named == std::string::npos) return "";
        const size_t record = list.rfind('{', named);
        const std::string key = "\"" + name + "\":\"";
        const size_t at = list.find(key, record);
        if (at == std::string::npos || at > list.find('}', record)) return "";
        const size_t value = at + key.size();
        return list.substr(value, list.find('"', value) - value);
    }
    std::string recordStatusOf(const std::string& path) { return recordAttributeOf(path, "status"); }

    testsupport::TempFolder folder;
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
    std::unique_ptr<RecordIndexManager> index{makeIndex(folder.file("recordIndex"))};
    LazyDeleteObjectManager lazyDelete{0};
    // The registry's file thread passes every 50 ms, so that a test waits for a few of its passes briefly.
    ClientBroadcastStreamManager registry{ClientBroadcastStreamManager::Periods{1000, 50}, &lazyDelete};
    RecordingControl control{*index, registry};
    ClientBroadcastStream stream;
};

TEST_F(RecordingControlTest, NamesBecomeFilesInTheDatedFolderOrInsideTheDataFolder) {
    struct Case {
        const char* name;
        std::string expected;
        const char* refusal;  // the log's line when the name is refused
    };
    const std::string data = folder.file("data/live/ch1");
    ::mkdir(folder.file("data").c_str(), 0755);
    ::mkdir(folder.file("data/live").c_str(), 0755);
    ::mkdir(data.c_str(), 0755);
    const Case cases[] = {
        {"abc", dated("abc.flv"), nullptr},
        {"abc.flv", dated("abc.flv.flv"), nullptr},  // a relative name keeps its own extension
        // backslashes are separators, and ".." is refused
        {"sub\\..\\..\\escape", "",
         "StartRecord for live/ch1 refused: sub/../../escape is no file name inside its data folder"},
        {"", "", "StartRecord for live/ch1 needs a recordFile"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(control.startRecording(stream, c.name), c.expected) << c.name;
        if (c.refusal != nullptr) {
            EXPECT_TRUE(log.contains(c.refusal)) << c.name;
        }
        control.stopRecording(stream, false, false);
    }
    EXPECT_TRUE(eventually([&] { return isFolder(folder.file("data/live/ch1/2013/7/5")); }))
        << "made by the recorder as it opens its file";

    const std::string full[][2] = {
        {data + "/2013/7/5/show.flv", data + "/2013/7/5/show.flv"},
        {data + "/rec/show", data + "/rec/show.flv"},
        {data + "/a.b/show", data + "/a.b/show.flv"},
        {folder.file("elsewhere/show.flv"), ""},
        {data + "/../ch2/show.flv", ""},
    };
    for (const auto& c : full) {
        EXPECT_EQ(control.startRecording(stream, c[0]), c[1]) << c[0];
        control.stopRecording(stream, false, false);
    }
    EXPECT_EQ(stream.recordStatus(), RecordStatus::kIdle);
}

TEST_F(RecordingControlTest, RunningRecordingAnswersForItsOwnNameOnly) {
    stream.setSourceAddress("192.0.2.7");
    const std::string path = control.startRecording(stream, "abc");
    ASSERT_EQ(path, dated("abc.flv"));
    EXPECT_EQ(stream.recordStatus(), RecordStatus::kRecording);
    EXPECT_EQ(control.startRecording(stream, "abc"), "abc");
    EXPECT_EQ(control.startRecording(stream, "xyz"), "");
    EXPECT_EQ(stream.recordFile(), path);
    ASSERT_NE(stream.recorder(), nullptr);
    EXPECT_STREQ(stream.recorder()->getClassName(), "FileConsumer");
    EXPECT_EQ(stream.recorder()->sourceAddress, "192.0.2.7") << "its writer counts under who feeds the stream";
    EXPECT_TRUE(eventually([&] { return !stream.recorder()->recordIdNow().empty(); })) << "the new record's id is kept";
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kRecording), path);
    EXPECT_EQ(index->getRecordStartTick("live/ch1"), static_cast<uint64_t>(platform::nowMs()));
}

// A pulled channel's recording starts with its stream, long before its source may send anything: the
// start says so then, and only then.
TEST_F(RecordingControlTest, TheStartOfARecordingSaysWhenTheStreamHasNoMediaYet) {
    const std::string waits = " (it waits for the stream's first media)";
    {
        testsupport::LogCapture log;
        ASSERT_EQ(control.startRecording(stream, "early"), dated("early.flv"));
        EXPECT_TRUE(log.contains("recording of live/ch1 starts: " + dated("early.flv") + waits)) << log.text();
        control.stopRecording(stream, false, false);
    }
    stream.pushMessage(videoMessage({0x17, 0x01, 0x00, 0x00, 0x00, 0xAA}, 0).get());
    testsupport::LogCapture log;
    ASSERT_EQ(control.startRecording(stream, "later"), dated("later.flv"));
    EXPECT_TRUE(log.contains("recording of live/ch1 starts: " + dated("later.flv") + "\n")) << log.text();
}

// A publication of the channel that comes back while the earlier one's recorder still closes the same
// file (within the append time, or within the second that names a new file) is recorded all the same:
// its recording starts at once and its media waits in its recorder's queue until the earlier recorder
// has let go of the file, which it then continues; the record keeps its id and is reopened only after
// the earlier recorder closed it. The earlier recorder is held where a slow disk holds it (its last
// writes and the closing of its file) and where a busy record index holds it (the closing of its
// record; an MP4 recorder of a closing stream leaves its record to the next publication). While a
// recording writes the file, another one of it is still refused.
TEST_F(RecordingControlTest, SameFileWhileTheOldRecorderClosesIsRecordedOnceItHasLetGo) {
    const std::string source = makeTestFlv(folder.path(), 1.0, 25, true);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> sourceTags = readFlvTags(source);
    const size_t sourceFrames = testsupport::probeFile(source).packetsOf("video").size();
    // The status of the record of that id.
    const auto statusOf = [&](const std::string& id) {
        const std::string list = index->listRecordsJson();
        const size_t at = list.find("\"id\":\"" + id + "\"");
        if (at == std::string::npos) return std::string();
        const size_t status = list.find("\"status\":\"", at) + 10;
        return list.substr(status, list.find('"', status) - status);
    };
    struct Case {
        const char* format;
        bool diskHeld;  // else the record index's closing is held
    };
    for (const Case& c : {Case{"flv", true}, Case{"flv", false}, Case{"mp4", true}}) {
        SCOPED_TRACE(std::string(c.format) + (c.diskHeld ? ", its last writes held" : ", its record's closing held"));
        writeChannel(c.format, 0);
        testsupport::LogCapture log;
        ClientBroadcastStream first;
        ClientBroadcastStream second;
        for (ClientBroadcastStream* publication : {&first, &second}) {
            publication->setApp("live");
            publication->setName("ch1");
            publication->setDataFolder(folder.file("data/live/ch1"));
            publication->setTimings(fastTimings());
            publication->startEngine(false);
        }
        const std::string name = std::string("back-") + c.format + (c.diskHeld ? "-disk" : "-index");
        const std::string path = control.startRecording(first, name);
        ASSERT_EQ(path, dated(name + "." + c.format));
        ASSERT_TRUE(eventually([&] { return !first.recorder()->recordIdNow().empty(); }));
        const std::string id = first.recorder()->recordIdNow();
        EXPECT_EQ(control.startRecording(second, name), "") << "a recording that writes the file keeps it";
        EXPECT_EQ(second.recordStatus(), RecordStatus::kIdle);
        for (const FlvTag& tag : sourceTags) first.pushMessage(messageOf(tag).get());
        {
            std::unique_ptr<testsupport::StalledDiskWriters> disk;
            std::unique_ptr<HeldRecordClosings> closings;
            if (c.diskHeld) {
                disk = std::make_unique<testsupport::StalledDiskWriters>(path);
            } else {
                closings = std::make_unique<HeldRecordClosings>();
            }
            control.stopRecording(first, true, false);  // the publisher leaves
            EXPECT_EQ(control.startRecording(second, name), path);
            EXPECT_EQ(second.recordStatus(), RecordStatus::kRecording);
            EXPECT_EQ(second.recordFile(), path);
            EXPECT_TRUE(log.contains("recording of live/ch1 starts, continuing its file: " + path)) << log.text();
            EXPECT_TRUE(log.contains("; it is written once the earlier recorder of the file has let go of it"))
                << log.text();
            for (const FlvTag& tag : sourceTags) second.pushMessage(messageOf(tag).get());
            EXPECT_FALSE(log.contains("goes on into")) << log.text();
            EXPECT_FALSE(registry.isRecordFileFree("live", "ch1", path));
        }
        ASSERT_TRUE(eventually([&] {
            return log.contains("recording of live/ch1 goes on into " + path +
                                ": the earlier recorder of the file has let go of it");
        })) << log.text();
        ASSERT_TRUE(eventually([&] { return second.recorder()->recordIdNow() == id; })) << "the record keeps its id";
        EXPECT_EQ(statusOf(id), "0") << "reopened after the earlier recorder closed it";
        control.stopRecording(second, false, false);
        ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }));
        EXPECT_EQ(statusOf(id), "1");

        // Both publications' pictures, the second's after the first's.
        const testsupport::ProbedFile recorded = testsupport::probeFile(path);
        const std::vector<testsupport::ProbedPacket> video = recorded.packetsOf("video");
        EXPECT_EQ(video.size(), 2 * sourceFrames) << path;
        for (size_t i = 1; i < video.size(); ++i) ASSERT_GT(video[i].dts, video[i - 1].dts) << "frame " << i;
        EXPECT_FALSE(log.contains("dropped")) << log.text();
        first.close();
        second.close();
    }
}

// A recording stopped by hand while it waits for the earlier recorder of its file still writes what it
// queued, and its record ends as such a stop leaves it: closed, and without the mark that would make the
// channel's next publication record again.
TEST_F(RecordingControlTest, ARecordingStoppedWhileItWaitsWritesWhatItQueuedAndItsStopHolds) {
    stream.setRecordType(0);  // recorded on demand: a record's append mark starts the next publication's
    const std::string path = control.startRecording(stream, "by-hand");
    ASSERT_EQ(path, dated("by-hand.flv"));
    stream.pushMessage(videoMessage({0x17, 0x01, 0, 0, 0, 0xAA}, 1000).get());
    HeldRecordClosings closings;
    control.stopRecording(stream, false, false);
    ASSERT_EQ(control.startRecording(stream, "by-hand"), path);
    stream.pushMessage(videoMessage({0x17, 0x01, 0, 0, 0, 0xBB}, 3000).get());
    control.stopRecording(stream, false, false);
    closings.release();
    ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }));
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kFinished), path);
    EXPECT_EQ(index->listRecordsJson().find("\"append\":\"true\""), std::string::npos) << index->listRecordsJson();
    EXPECT_EQ(index->takeAppendFile("live", "ch1"), "");
    std::vector<uint8_t> lastBytes;
    for (const FlvTag& tag : readFlvTags(path)) {
        if (tag.type == 9) lastBytes.push_back(tag.body.back());
    }
    EXPECT_EQ(lastBytes, (std::vector<uint8_t>{0xAA, 0xBB}));
}

// Holds the record index's lock file as the recording manager would, until released.
class HeldIndexLock {
public:
    explicit HeldIndexLock(const std::string& lockPath) : fd_(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << std::strerror(errno);
    }
    ~HeldIndexLock() { release(); }
    HeldIndexLock(const HeldIndexLock&) = delete;
    HeldIndexLock& operator=(const HeldIndexLock&) = delete;
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A recording whose record waits for the record index starts at once: it answers for its own name only,
// takes what the stream sends, and its file waits for the record. Stopped before the index answers (by
// hand, or by its stream's close), it ends once the index answers as a running recording's stop ends it:
// its record is opened and then finished (an MP4 recording without an append time merged), with what it
// was sent, and the file is let go of.
TEST_F(RecordingControlTest, ARecordingStoppedBeforeItsRecordIsOpenEndsWithWhatItWasSentOnceTheIndexAnswers) {
    struct Case {
        const char* format;
        bool closing;
    };
    const std::string source = makeTestFlv(folder.path(), 1.0, 25, true);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> sourceTags = readFlvTags(source);
    const size_t sourceFrames = testsupport::probeFile(source).packetsOf("video").size();
    stream.setRecordType(0);
    for (const Case& c : {Case{"flv", false}, Case{"mp4", true}}) {
        SCOPED_TRACE(std::string(c.format) + (c.closing ? ", its stream closing" : ", stopped by hand"));
        writeChannel(c.format, 0);
        const std::string name = std::string("waits-") + c.format;
        HeldIndexLock lock(index->lockPath());
        const std::string path = control.startRecording(stream, name);
        ASSERT_EQ(path, dated(name + "." + c.format));
        EXPECT_EQ(stream.recordStatus(), RecordStatus::kRecording);
        EXPECT_EQ(control.startRecording(stream, name), name);
        EXPECT_EQ(control.startRecording(stream, "other"), "") << "one recording at a time";
        for (const FlvTag& tag : sourceTags) stream.pushMessage(messageOf(tag).get());
        control.stopRecording(stream, c.closing, false);
        EXPECT_EQ(stream.recordStatus(), RecordStatus::kIdle);
        EXPECT_EQ(stream.recorder(), nullptr) << "no recorder is left on the stream";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // passes of the index's and book's timers
        EXPECT_FALSE(std::filesystem::exists(path)) << "the file waits for its record";
        EXPECT_FALSE(registry.isRecordFileFree("live", "ch1", path));
        lock.release();
        ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }, std::chrono::seconds(30)));
        const auto finished = [&] {
            const std::string list = index->listRecordsJson();
            const size_t record = list.rfind('{', list.find("\"fileName\":\"" + path + "\""));
            return record != std::string::npos && list.find("\"status\":\"1\"", record) < list.find('}', record);
        };
        ASSERT_TRUE(eventually(finished, std::chrono::seconds(30))) << index->listRecordsJson();
        if (!c.closing) {
            EXPECT_EQ(index->listRecordsJson().find("\"append\":\"true\""), std::string::npos)
                << "a stop by hand takes the append mark away\n" << index->listRecordsJson();
        }
        EXPECT_EQ(testsupport::probeFile(path).packetsOf("video").size(), sourceFrames) << path;
    }
}

// A recovery of the channel's unfinished records and a recording of one of their files (a publisher
// back within the second that names its file, a stream's late decision) never both go ahead, in either
// order: the file a recorder writes is never finished under it, and its record stays open.
TEST_F(RecordingControlTest, ARecoveryNeverFinishesTheFileThatARecorderWrites) {
    writeChannel("flv", 0, 2);  // recorded automatically: a record left at 0 counts as unfinished
    RecordRecovery recovery(*index, registry);
    testsupport::Gate gate;
    HeldFinaliser held(recovery, gate);
    index->setFinaliser(&held);
    const std::string path = dated("p5.flv");
    for (const bool recoveryReadFirst : {false, true}) {
        SCOPED_TRACE(recoveryReadFirst ? "the recovery read the record first" : "the recording started first");
        testsupport::LogCapture log;
        if (recoveryReadFirst) {
            // The record of an earlier publication of that file, left at 0.
            (void)index->addRecord("", "live", "ch1", path, {}, false);
            ASSERT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kRecording), path);
            const int arrivals = gate.arrivals();
            std::thread recover([&] { index->recoverRecords("live", "ch1", false); });
            ASSERT_TRUE(eventually([&] { return gate.arrivals() == arrivals + 1; })) << "it has read the record";
            EXPECT_EQ(control.startRecording(stream, "p5"), path);
            gate.open();
            recover.join();
        } else {
            gate.open();
            ASSERT_EQ(control.startRecording(stream, "p5"), path);
            index->recoverRecords("live", "ch1", false);
        }
        // Until the recovery has either handed the file in and it was finished, or left it.
        ASSERT_TRUE(eventually([&] {
            return log.contains("it is left to its recorder") ||
                   index->findFileByStatus("live", "ch1", RecordIndexStatus::kFinished) == path;
        }));
        EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kRecording), path) << "the record stays open";
        EXPECT_FALSE(log.contains("is finished: " + path)) << log.text();
        EXPECT_TRUE(log.contains("record index: " + path + " of live/ch1 is being recorded or finished: it is left "
                                 "to its recorder"))
            << log.text();
        EXPECT_EQ(stream.recordStatus(), RecordStatus::kRecording);
        EXPECT_EQ(stream.recordFile(), path);

        control.stopRecording(stream, false, false);
        ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }));
        gate.shut();
    }
}

TEST_F(RecordingControlTest, ChannelsThatMayNotRecordRecordNothing) {
    testsupport::LogCapture log;
    writeChannel("flv", 3);
    stream.setLiveProperty(3);
    EXPECT_EQ(control.startRecording(stream, "abc"), "");
    EXPECT_TRUE(log.contains("Recording is not allowed app: live, live: ch1"));
    stream.setLiveProperty(0);

    stream.setName("unknown");
    EXPECT_EQ(control.startRecording(stream, "abc"), "");
    EXPECT_TRUE(log.contains("ERROR recording of live/unknown not started: no channel of conf/liveinfo.xml has that name"));
}

// A recording whose stream sent no media (the publisher left before its first frame) leaves no file, and
// its record is closed as removed: no record lists a finished file of nothing.
TEST_F(RecordingControlTest, EachFormatRecordsWithItsRecorderAndARecordingOfNothingLeavesNoFinishedRecord) {
    for (const auto& [format, recorderClass] : {std::pair{"flv", "FileConsumer"}, std::pair{"mp4", "MP4FileConsumer"}}) {
        SCOPED_TRACE(format);
        writeChannel(format, 0);
        const std::string name = std::string("nothing-") + format;
        const std::string path = control.startRecording(stream, name);
        ASSERT_EQ(path, dated(name + "." + format));
        ASSERT_NE(stream.recorder(), nullptr);
        EXPECT_STREQ(stream.recorder()->getClassName(), recorderClass);
        control.stopRecording(stream, false, false);
        ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }));
        ASSERT_TRUE(eventually([&] { return recordStatusOf(path) == "5"; }))
            << "nothing was recorded: the record of no file is closed as removed, not left open\n"
            << index->listRecordsJson();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(RecordingControlTest, StopHandsTheRecorderInAndOnlyAStreamsOwnCloseLeavesTheIndexAlone) {
    stream.setRecordFile("left over");
    control.stopRecording(stream, false, false);
    EXPECT_EQ(stream.recordFile(), "") << "an idle stream only forgets its file";

    const std::string source = makeTestFlv(folder.path(), 1.0, 25, true);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> sourceTags = readFlvTags(source);
    const auto publish = [&] {
        for (const FlvTag& tag : sourceTags) stream.pushMessage(messageOf(tag).get());
    };
    stream.setRecordType(0);
    const std::string path = control.startRecording(stream, "abc");
    ASSERT_FALSE(path.empty());
    EXPECT_NE(index->listRecordsJson().find("\"append\":\"true\""), std::string::npos);
    publish();
    control.stopRecording(stream, false, true);
    EXPECT_EQ(stream.recorder(), nullptr);
    EXPECT_TRUE(index->isRecordStopped("live/ch1"));
    // Made once the record is open, which the start left to the index's queue.
    EXPECT_TRUE(eventually([&] { return index->listRecordsJson().find("\"append\":\"false\"") != std::string::npos; }));
    control.stopRecording(stream, false, true);  // a second stop does nothing
    ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }));
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kFinished), path)
        << "the recorder closed its record";

    // The stream closing: its record keeps its append mark for the next publication, and only the
    // recorder closes it.
    const std::string second = control.startRecording(stream, "def");
    publish();
    control.stopRecording(stream, true, false);
    ASSERT_TRUE(eventually([&] { return index->findFileByStatus("live", "ch1", RecordIndexStatus::kFinished) == path &&
                                        registry.isRecordFileFree("live", "ch1", second); }));
    EXPECT_EQ(index->takeAppendFile("live", "ch1"), second);
}

TEST_F(RecordingControlTest, APublisherBackAfterTheAppendTimeRecordsOnAndTheOldStopTickEndsNothing) {
    RecordingServices services(*index, registry);
    services.install();
    stream.setRecordType(0);
    stream.setTimeToAppend(20);
    // The previous publication's last data, 22 s ago, was never cleared when it left.
    index->setStopTick("live/ch1", static_cast<uint64_t>(platform::nowMs() - 22000));
    const std::string path = control.startRecording(stream, "back");
    ASSERT_FALSE(path.empty());
    // Many passes of the recording monitor (every 5 ms here) with no media yet: the recording goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stream.recordStatus(), RecordStatus::kRecording);
    EXPECT_EQ(stream.recorder() != nullptr, true);
    // A publisher that then sends nothing for the append time is still stopped.
    clock.advanceMs(21000);
    EXPECT_TRUE(eventually([&] { return stream.recordStatus() == RecordStatus::kIdle; }));
    installStreamServices(StreamServices());
}

// Publications of a channel recorded at publish, held while another program holds the record index's
// lock and ended long before it is let go: each goes on in the file before it only when it was published
// within the append time of that one's end, as had its recording begun at once, and each recording is
// named and dated by its publish, not by when the lock came free.
TEST_F(RecordingControlTest, HeldPublicationsContinueTheFileBeforeThemOnlyWithinTheAppendTimeOfItsEnd) {
    writeChannel("flv", 0, 2);
    RecordingServices services(*index, registry);
    services.install();
    testsupport::LogCapture log;
    HeldIndexLock lock(index->lockPath());
    std::vector<std::unique_ptr<ClientBroadcastStream>> publications;
    std::vector<std::string> files;
    // Published at 0 s, 8 s and 10 s, each ended at once; the append time is 5 s.
    for (const int64_t gapMs : {0, 8000, 2000}) {
        clock.advanceMs(gapMs);
        files.push_back(dated(ServerUtil::timestampedNameAt("live", "ch1", platform::wallNowMs()) + ".flv"));
        auto& publication = publications.emplace_back(std::make_unique<ClientBroadcastStream>());
        publication->setApp("live");
        publication->setName("ch1");
        publication->setDataFolder(folder.file("data/live/ch1"));
        publication->setRecordType(2);
        publication->setTimeToAppend(5);
        publication->setTimings(fastTimings());
        ASSERT_TRUE(publication->start());
        publication->pushMessage(videoMessage({0x17, 0x01, 0, 0, 0, 0xAA}, 0).get());
        publication->close();
    }
    // The closing of each stopped recorder's record is held, as a busy record index holds it: the second's
    // record is still open when the third decides, however soon its recorder has closed the file.
    HeldRecordClosings closings;
    clock.advanceMs(60000);
    lock.release();

    ASSERT_TRUE(eventually([&] { return testsupport::occurrences(log.text(), "recording of live/ch1 stops: ") >= 3; }))
        << log.text();
    closings.release();
    const std::string text = log.text();
    EXPECT_TRUE(testsupport::hasLineWith(text, {"recording of live/ch1 starts: " + files[0] + " (from its publish at"}))
        << text;
    EXPECT_TRUE(testsupport::hasLineWith(text, {"recording of live/ch1 starts: " + files[1] + " (from its publish at"}))
        << "8 s after the first ended: a file of its own\n" << text;
    EXPECT_TRUE(testsupport::hasLineWith(text, {"recording of live/ch1 starts, continuing its file: " + files[1]}))
        << "2 s after the second ended: its file goes on\n" << text;
    for (const auto& publication : publications) EXPECT_TRUE(closeAndLetGo(*publication));
    // The third's start may still wait for the second's recorder to let go of their file, and its rest
    // runs on this test's recording control: the book is done with every recorder before that goes.
    EXPECT_TRUE(registry.waitForRecorders(std::chrono::seconds(30)).empty());
    EXPECT_EQ(recordAttributeOf(files[0], "createDate"), ServerUtil::localDateAt(platform::wallNowMs() - 70000));
    EXPECT_EQ(recordAttributeOf(files[1], "createDate"), ServerUtil::localDateAt(platform::wallNowMs() - 62000));
    EXPECT_TRUE(std::filesystem::exists(files[0]) && std::filesystem::exists(files[1]));
    EXPECT_FALSE(std::filesystem::exists(files[2])) << "no file of its own";
    installStreamServices(StreamServices());
}

TEST_F(RecordingControlTest, TheRecoveryClosesAnMp4RecordThatNeverGotAFile) {
    writeChannel("mp4", 0);
    // Left stopped by a recording cut off (a kill) before it wrote anything.
    const std::string path = dated("empty.mp4");
    const std::string id = index->addRecord("", "live", "ch1", path, {}, false).value_or("");
    ASSERT_TRUE(index->stopRecords(id, "live", "ch1"));
    ASSERT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kStopped), path);
    RecordingServices services(*index, registry);
    services.install();
    index->recoverRecords("live", "ch1", false);
    ASSERT_TRUE(eventually([&] { return index->findFileByStatus("live", "ch1", RecordIndexStatus::kStopped).empty(); }))
        << "the orphan is recovered again at every start";
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kTimeShiftFileRemoved), path);
    installStreamServices(StreamServices());
}

// The recording monitor splits the recording (and reads its recorder's file) on every pass while other
// threads stop and start it, as the administration's commands and the registry do: one decides at a
// time, and no one uses a recorder that another has handed in.
TEST_F(RecordingControlTest, MonitorAndCommandsNeverActOnOneRecordingAtOnce) {
    LazyDeleteObjectManager fastDelete{0};
    ClientBroadcastStreamManager fastRegistry{ClientBroadcastStreamManager::Periods{1000, 1000}, &fastDelete};
    RecordingControl fastControl{*index, fastRegistry};
    StreamServices services;
    services.recording = &fastControl;
    installStreamServices(services);
    stream.setRecordType(0);
    stream.setSplitFileMegabytes(1);
    stream.setIntervalMinutes(1);
    std::atomic<bool> done{false};
    std::thread commands([&] {
        for (int i = 0; i < 60; ++i) {
            fastControl.startRecording(stream, "c" + std::to_string(i));
            fastControl.stopRecording(stream, false, i % 2 == 0);
        }
        done = true;
    });
    while (!done) {
        clock.advanceMs(61000);  // every pass of the monitor splits by time
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    commands.join();
    fastControl.stopRecording(stream, true, false);
    // A split under way ends first: the stop follows once the record index has answered it.
    EXPECT_TRUE(eventually([&] { return stream.recorder() == nullptr; }));
    installStreamServices(StreamServices());
    stream.close();
}

// The tags of a file cut at its video key frames: the first part holds everything before the second key
// frame, each later one starts at its key frame.
std::vector<std::vector<FlvTag>> partsAtKeyFrames(const std::vector<FlvTag>& tags) {
    std::vector<std::vector<FlvTag>> parts(1);
    bool pictureSeen = false;
    for (const FlvTag& tag : tags) {
        const bool picture = tag.type == 9 && tag.body.size() > 1 && tag.body[1] == 1;
        if (picture && tag.body[0] >> 4 == 1 && pictureSeen) parts.emplace_back();
        pictureSeen = pictureSeen || picture;
        parts.back().push_back(tag);
    }
    return parts;
}

// What keeps a split's next file from being begun for a while: no descriptor left to open it, or a
// record index that cannot be read (a folder in its place), whose refusal of the new file's record has
// the recorder remove the file it made. The folder and the index change places in one step: an edit
// that found no index at all would start a new one.
class SplitHindrance {
public:
    enum class Kind { NoDescriptor, IndexUnreadable };
    SplitHindrance(Kind kind, const std::string& indexPath) : kind_(kind), indexPath_(indexPath) {
        if (kind_ == Kind::NoDescriptor) {
            scarce_ = std::make_unique<testsupport::ScarceDescriptors>(0);
        } else {
            std::filesystem::create_directory(indexPath_ + ".away");
            exchange();
        }
    }
    ~SplitHindrance() {
        scarce_.reset();
        if (kind_ == Kind::IndexUnreadable) {
            exchange();
            std::filesystem::remove(indexPath_ + ".away");
        }
    }

private:
    void exchange() {
        EXPECT_EQ(::renameat2(AT_FDCWD, indexPath_.c_str(), AT_FDCWD, (indexPath_ + ".away").c_str(), RENAME_EXCHANGE),
                  0)
            << std::strerror(errno);
    }

    const Kind kind_;
    const std::string indexPath_;
    std::unique_ptr<testsupport::ScarceDescriptors> scarce_;
};

// The recording monitor's split by time begins the next file (opens it and its record) before it lets
// the current one go. While it cannot, the recording goes on in its file (one WARN says why), and each
// pass tries again; once it can, the split goes on. Every picture published is in one of the files, in
// the file that was being written when it came, and each file has its record. (A first split, with
// descriptors to spare, runs the code once before the process has none: the sanitizers' first check of
// a class needs one. For the same reason a recorder of each kind is deleted first: the recorder book
// deletes the first file's recorder after it lets the file go, which may be once descriptors are scarce.)
TEST_F(RecordingControlTest, ASplitWhoseNextFileCannotBeBegunKeepsRecordingIntoTheCurrentOne) {
    (void)makeFlvRecorder(*index, false, 0);
    (void)makeMp4Recorder(*index);
    const std::string source = makeTestFlv(folder.path(), 4.0, 25, true);
    ASSERT_FALSE(source.empty());
    const std::vector<std::vector<FlvTag>> seconds = partsAtKeyFrames(readFlvTags(source));
    ASSERT_EQ(seconds.size(), 4u);
    const std::vector<testsupport::ProbedPacket> sourceFrames = testsupport::probeFile(source).packetsOf("video");
    const size_t framesPerSecond = sourceFrames.size() / 4;
    struct InstalledControl {
        explicit InstalledControl(IRecordingControl& control) {
            StreamServices services;
            services.recording = &control;
            installStreamServices(services);
        }
        ~InstalledControl() { installStreamServices(StreamServices()); }
    } installed(control);
    const struct {
        SplitHindrance::Kind kind;
        const char* reason;
    } cases[] = {
        {SplitHindrance::Kind::NoDescriptor, "its next file cannot be opened (Too many open files)"},
        {SplitHindrance::Kind::IndexUnreadable, "the record index does not take the record of its next file"},
    };
    for (const auto& c : cases) {
        for (const char* format : {"flv", "mp4"}) {
            SCOPED_TRACE(std::string(c.reason) + ", " + format);
            writeChannel(format, 0, 2);
            ClientBroadcastStream publication;
            publication.setApp("live");
            publication.setName("ch1");
            publication.setDataFolder(folder.file("data/live/ch1"));
            publication.setTimings(fastTimings());
            publication.setRecordType(2);
            publication.setIntervalMinutes(1);
            publication.startEngine(false);
            const auto publish = [&](const std::vector<FlvTag>& tags) {
                for (const FlvTag& tag : tags) publication.pushMessage(messageOf(tag).get());
            };
            // Makes the monitor's split due: the new file is named by that time.
            const auto splitDue = [&] {
                clock.advanceMs(61000);
                return dated(ServerUtil::timestampedName("live", "ch1") + "." + format);
            };
            testsupport::LogCapture log;  // before the first split, which runs its code once
            std::vector<std::string> files = {control.startRecording(publication, ServerUtil::newGuidString())};
            ASSERT_FALSE(files[0].empty());
            publish(seconds[0]);
            files.push_back(splitDue());
            ASSERT_TRUE(eventually([&] { return publication.recordFile() == files[1]; })) << publication.recordFile();
            ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", files[0]); }));
            publish(seconds[1]);
            const std::string warning = "WARN recording of live/ch1 goes on in " + files[1] + " past its interval time: " +
                                        c.reason + "; the split is tried again every second";
            bool warned = false;
            std::string fileWhileWaiting;
            bool nextFileLeft = true;
            {
                // Nothing is checked meanwhile: a failed check would be printed, which needs a descriptor.
                SplitHindrance hindrance(c.kind, index->indexPath());
                files.push_back(splitDue());
                warned = eventually([&] { return log.contains(warning); });
                publish(seconds[2]);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // passes of the monitor, each refused
                // Under the recording lock, with no split waiting for the record index, no attempt is
                // half-way (its next file opened, not yet abandoned).
                (void)eventually([&] {
                    std::lock_guard<std::recursive_mutex> noAttemptUnderWay(publication.recordingMutex());
                    if (publication.recordOpening()) return false;
                    fileWhileWaiting = publication.recordFile();
                    nextFileLeft = ::access(files[2].c_str(), F_OK) == 0 ||
                                   ::access(segmentPaths(files[2], 1).box.c_str(), F_OK) == 0;
                    return true;
                });
            }
            const std::string text = log.text();
            EXPECT_TRUE(warned) << text;
            EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "said once\n" << text;
            EXPECT_EQ(fileWhileWaiting, files[1]);
            EXPECT_FALSE(nextFileLeft) << "no file is left of a split that did not begin";
            ASSERT_TRUE(eventually([&] { return publication.recordFile() == files[2]; })) << publication.recordFile();
            publish(seconds[3]);
            control.stopRecording(publication, false, false);
            ASSERT_TRUE(eventually([&] {
                return std::all_of(files.begin(), files.end(), [&](const std::string& file) {
                    return registry.isRecordFileFree("live", "ch1", file);
                });
            }, std::chrono::seconds(30)));
            // A new file also starts with the stream's last pictures (what a player joining then gets).
            const std::string records = index->listRecordsJson();
            const std::vector<std::vector<size_t>> secondsIn = {{0}, {1, 2}, {3}};
            for (size_t i = 0; i < files.size(); ++i) {
                std::set<std::string> recorded;
                for (const testsupport::ProbedPacket& packet : testsupport::probeFile(files[i]).packetsOf("video")) {
                    recorded.insert(packet.hash);
                }
                for (size_t second : secondsIn[i]) {
                    for (size_t frame = second * framesPerSecond; frame < (second + 1) * framesPerSecond; ++frame) {
                        EXPECT_EQ(recorded.count(sourceFrames[frame].hash), 1u) << files[i] << ": frame " << frame;
                    }
                }
                EXPECT_NE(records.find(files[i]), std::string::npos) << files[i] << " has no record: " << records;
            }
            publication.close();
        }
    }
}

// A split whose next record waits for the record index (the recording manager holds its lock) while the
// publisher leaves: once the index answers, the next file is abandoned (no file, no record of it) and
// the recording stops as the leaving asked, so that an MP4 recording is kept for its append time, for a
// publisher that comes back, and finished after it. No record lists a file that holds nothing.
TEST_F(RecordingControlTest, ASplitOvertakenByThePublishersLeavingLeavesNoNextFileAndStopsAsTheLeavingAsked) {
    const std::string source = makeTestFlv(folder.path(), 1.0, 25, true);
    ASSERT_FALSE(source.empty());
    const std::vector<FlvTag> sourceTags = readFlvTags(source);
    const size_t sourceFrames = testsupport::probeFile(source).packetsOf("video").size();
    stream.setRecordType(0);
    stream.setTimeToAppend(5);
    for (const char* format : {"flv", "mp4"}) {
        SCOPED_TRACE(format);
        writeChannel(format, 0);
        const std::string current = control.startRecording(stream, std::string("current-") + format);
        ASSERT_EQ(current, dated(std::string("current-") + format + "." + format));
        for (const FlvTag& tag : sourceTags) stream.pushMessage(messageOf(tag).get());
        ASSERT_TRUE(eventually([&] { return recordStatusOf(current) == "0"; })) << index->listRecordsJson();
        const std::string next = dated(std::string("next-") + format + "." + format);
        std::optional<std::string> refusal;
        {
            HeldIndexLock lock(index->lockPath());
            control.splitRecording(stream, std::string("next-") + format, false,
                                   [&](const std::string& answer) { refusal = answer; });
            ASSERT_TRUE(stream.recordOpening()) << "the split waits for the index";
            control.stopRecording(stream, true, false);  // the publisher leaves: its stream closes
            EXPECT_EQ(stream.recordStatus(), RecordStatus::kRecording) << "the stop waits for the split";
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::recursive_mutex> answered(stream.recordingMutex());
            return refusal.has_value();
        }, std::chrono::seconds(30)));
        EXPECT_EQ(*refusal, "") << "nothing to try again";
        EXPECT_EQ(stream.recordStatus(), RecordStatus::kIdle);
        EXPECT_EQ(stream.recorder(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(next)) << "no file is begun on a stream that sends no more";
        EXPECT_FALSE(std::filesystem::exists(segmentPaths(next, 1).box));
        ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", current); }, std::chrono::seconds(30)));
        if (std::string(format) == "mp4") {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // passes of the registry's file thread
            EXPECT_EQ(recordStatusOf(current), "0") << "kept open within the append time";
            clock.advanceMs(60000);
        }
        ASSERT_TRUE(eventually([&] { return recordStatusOf(current) == "1"; }, std::chrono::seconds(30)))
            << index->listRecordsJson();
        const std::string records = index->listRecordsJson();
        EXPECT_EQ(records.find(next), std::string::npos) << "the next file's record is removed: " << records;
        EXPECT_EQ(testsupport::probeFile(current).packetsOf("video").size(), sourceFrames) << current;
    }
}

TEST_F(RecordingControlTest, AnMp4RecordingWhosePublisherDoesNotComeBackIsMergedWithItsStopTimeAsItsEnd) {
    writeChannel("mp4", 0);
    const std::string source = makeTestFlv(folder.path(), 1.0, 25, true);
    ASSERT_FALSE(source.empty());
    stream.setRecordType(0);
    stream.setTimeToAppend(5);
    const std::string path = control.startRecording(stream, "left");
    ASSERT_FALSE(path.empty());
    for (const FlvTag& tag : readFlvTags(source)) stream.pushMessage(messageOf(tag).get());
    control.stopRecording(stream, true, false);  // the publisher leaves: the stream closes
    const std::string stopDate = ServerUtil::localDateNow();
    ASSERT_TRUE(eventually([&] { return registry.isRecordFileFree("live", "ch1", path); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // passes of the registry's file thread
    EXPECT_EQ(index->findFileByStatus("live", "ch1", RecordIndexStatus::kRecording), path)
        << "kept open within the append time";

    clock.advanceMs(60000);
    ASSERT_TRUE(eventually([&] { return index->findFileByStatus("live", "ch1", RecordIndexStatus::kFinished) == path; },
                           std::chrono::seconds(30)));
    const std::string xml = testsupport::readWholeFile(recordIndexPathsIn(folder.file("recordIndex")).index);
    EXPECT_NE(xml.find("endDate=\"" + stopDate + "\""), std::string::npos) << xml;
    EXPECT_GT(testsupport::readWholeFile(path).size(), 1000u) << "the segments were merged into the file";
}

}  // namespace
