// The VOD path of the play engine over a scripted file source, writing to a fake RTMP connection:
// pacing, the end of the file, pause, resume, seek, a second play and close, and the threads the file
// is opened, read, seeked and closed on.
#include "streams/PlayEngine.h"

#include "common/DiskWriterPool.h"
#include "media/MediaMessages.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "media/Stream.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "platform/Clock.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/MessageInput.h"
#include "streams/PlayServices.h"
#include "tests/streams/FakePlayConnection.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StalledDiskWriters.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <thread>

namespace {

using testsupport::eventually;

// One message of the scripted file: video (key or inter) or audio at a time.
struct Frame {
    char kind;  // 'K' key frame, 'I' inter frame, 'A' audio
    int timestamp;
};

// What the sources of the fixture have done, shared with the test; and a read the test holds up, as a
// slow disk would.
struct SourceLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "open <path>", "seek <ms>", "closed <path>"
    std::set<std::string> threads;    // mutex: the names of the threads that opened, read, seeked or closed
    int heldFrame = -1;               // mutex: the read of this frame waits until released
    bool holding = false;             // mutex: that read has begun
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        threads.insert(testsupport::currentThreadName());
    }
    std::set<std::string> threadsTaken() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void readOf(size_t frame) {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(testsupport::currentThreadName());
        if (static_cast<int>(frame) != heldFrame) return;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return heldFrame < 0; });
    }
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        heldFrame = -1;
        changed.notify_all();
    }
};

// A file of frames. A seek lands `seekBack` frames before the last key frame at or before the time (a
// reader that lands early), and answers that key frame's time. The file counts with the item's client
// from the source's making to its end, as a reader's own descriptor does.
class ScriptedSource : public IVodMessageSource {
public:
    ScriptedSource(std::vector<Frame> frames, const PlayItem& item, std::shared_ptr<SourceLog> log, const int& seekBack)
        : frames_(std::move(frames)), path_(item.path), logHeld_(std::move(log)), log_(*logHeld_),
          seekBack_(seekBack) {
        charge_.chargeOwn(item.client);
        log_.add("open " + path_);
    }
    ~ScriptedSource() override { log_.add("closed " + path_); }
    RTMPMessage* nextMessage() override {
        if (next_ >= frames_.size()) return nullptr;
        log_.readOf(next_);
        const Frame& frame = frames_[next_++];
        std::unique_ptr<BaseMessage> body =
            frame.kind == 'A' ? audioMessage({0xAF, 0x01, static_cast<uint8_t>(next_)}, frame.timestamp)
                              : videoMessage({static_cast<uint8_t>(frame.kind == 'K' ? 0x17 : 0x27), 0x01,
                                              static_cast<uint8_t>(next_)},
                                             frame.timestamp);
        auto* envelope = new RTMPMessage();
        envelope->setBody(body.release());
        return envelope;
    }
    int seek(int milliseconds) override {
        log_.add("seek " + std::to_string(milliseconds));
        size_t key = 0;
        for (size_t i = 0; i < frames_.size(); ++i) {
            if (frames_[i].timestamp > milliseconds) break;
            if (frames_[i].kind == 'K') key = i;
        }
        next_ = key >= static_cast<size_t>(seekBack_) ? key - seekBack_ : 0;
        return frames_[key].timestamp;
    }

private:
    std::vector<Frame> frames_;
    std::string path_;
    // Held: a player's last read may be let go on a pool thread after the test has ended.
    std::shared_ptr<SourceLog> logHeld_;
    SourceLog& log_;
    const int& seekBack_;
    size_t next_ = 0;
    ClientFileCharge charge_;
};

class FakeVodApplications : public IPlayVodApplications {
public:
    bool findApplication(const std::string& app, PlayVodApplication*) override {
        return app == "vod";
    }
};

class FakeChannels : public IPlayChannels {
public:
    bool findChannel(const std::string& app, const std::string& name, PlayChannel*) override {
        return app == "vod" && name == "live";
    }
};

// Frames of `seconds` seconds: a key frame every second, inter frames every 200 ms, audio between them.
std::vector<Frame> framesOf(int seconds) {
    std::vector<Frame> frames;
    for (int t = 0; t < seconds * 1000; t += 200) {
        frames.push_back({t % 1000 == 0 ? 'K' : 'I', t});
        frames.push_back({'A', t + 100});
    }
    return frames;
}

class PlayEngineVodTest : public testing::Test {
protected:
    void SetUp() override {
        previous = playServices();
        PlayServices services;
        services.channels = &channels;
        services.registry = &registry;
        services.vodApplications = &applications;
        services.vodSources = [this](PlayItem* item) {
            return std::make_unique<ScriptedSource>(frames, *item, sourcesHeld, seekBack);
        };
        installPlayServices(services);
        connection.appName = "vod";
        playStream.reset(new Stream([this](Stream& owner) {
            engine = new PlayEngine(owner, &connection);
            return std::unique_ptr<IPlayEngine>(new PlayEngineHolder(engine));
        }));
        playStream->setStreamId(2);
        playStream->start();
    }
    void TearDown() override {
        playStream.reset();
        lazyDelete.deleteAllNow();
        installPlayServices(previous);
    }
    bool playFile(const std::string& name) {
        auto* item = new PlayItem();
        item->type = PlayItem::kVodFile;
        item->name = name;
        item->path = "/files/" + name;
        playStream->setPlayItem(item);
        return playStream->play() == PlayStart::kPlayed;
    }
    // Names of what was written from `from` on, media as "V<time>"/"K<time>"/"A<time>".
    std::vector<std::string> namesFrom(size_t from) {
        std::vector<std::string> names;
        const std::vector<Written> written = connection.written();
        for (size_t i = from; i < written.size(); ++i) {
            const Written& item = written[i];
            if (item.dataType == 9) {
                names.push_back((item.payload[0] >> 4 == 1 ? "K" : "V") + std::to_string(item.timestamp));
            } else if (item.dataType == 8) {
                names.push_back("A" + std::to_string(item.timestamp));
            } else if (item.name == "PingMessage") {
                names.push_back("ping");
            } else {
                names.push_back(item.name);
            }
        }
        return names;
    }
    bool contains(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    std::vector<Frame> frames = framesOf(2);
    int seekBack = 0;
    std::shared_ptr<SourceLog> sourcesHeld = std::make_shared<SourceLog>();
    SourceLog& sources = *sourcesHeld;
    FakeChannels channels;
    FakeVodApplications applications;
    LazyDeleteObjectManager lazyDelete{0};
    ClientBroadcastStreamManager registry{ClientBroadcastStreamManager::Periods{}, &lazyDelete};
    PlayServices previous;
    FakePlayConnection connection;
    std::unique_ptr<Stream> playStream;
    PlayEngine* engine = nullptr;
};

TEST_F(PlayEngineVodTest, FileIsAnnouncedSentWithItsOwnTimesAndEndsWithStop) {
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(eventually([&] { return !engine->isSending(); }));
    const std::vector<std::string> names = namesFrom(0);
    std::vector<std::string> expected = {"ChunkSizeMessage", "ping", "ping", "onStatus:NetStream.Play.Reset",
                                         "onStatus:NetStream.Play.Start"};
    for (const Frame& frame : frames) {
        expected.push_back((frame.kind == 'A' ? "A" : frame.kind == 'K' ? "K" : "V") + std::to_string(frame.timestamp));
    }
    expected.insert(expected.end(), {"ping", "onStatus:NetStream.Play.Stop"});
    EXPECT_EQ(names, expected);
    EXPECT_EQ(connection.written().back().channel, 9);

    connection.appName = "other";
    EXPECT_FALSE(playFile("clip")) << "a file of an application that is not configured";
}

// The pacing measured on the test's clock, which moves only when told to (the sender's steps still
// wait in real time for what the clock said).
class PlayEngineVodPacingTest : public PlayEngineVodTest {
protected:
    platform::ManualClock clock;
    platform::ScopedClockOverride clockOverride{clock};
};

TEST_F(PlayEngineVodPacingTest, MessagesGoOutAtMostTwoSecondsAheadOfPlayback) {
    frames = {{'K', 0}, {'A', 1500}, {'I', 2000}, {'I', 2600}, {'I', 3000}};
    ASSERT_TRUE(playFile("paced"));
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "V2000"); }));
    EXPECT_FALSE(contains(namesFrom(0), "V2600")) << "600 ms ahead of the lead is held back";
    clock.advanceMs(600);
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "V2600"); }));
    clock.advanceMs(399);
    // Past the step's wait for the next message (400 ms of the clock at the time it was asked).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(contains(namesFrom(0), "V3000")) << "not before a second of playback";
    clock.advanceMs(1);
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "V3000"); }));
}

TEST_F(PlayEngineVodTest, PauseStopsTheSenderAndResumeGoesOnWithTheHeldMessage) {
    frames = {{'K', 0}, {'I', 100}, {'I', 2500}, {'I', 2600}};
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "V100"); }));
    const size_t beforePause = connection.written().size();
    playStream->pause();
    EXPECT_TRUE(engine->isPaused());
    EXPECT_FALSE(engine->isSending());
    EXPECT_EQ(namesFrom(beforePause), (std::vector<std::string>{"ping", "onStatus:NetStream.Pause.Notify"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(connection.written().size(), beforePause + 2) << "nothing is sent while paused";

    playStream->resume(0);
    EXPECT_FALSE(engine->isPaused());
    ASSERT_TRUE(eventually([&] { return !engine->isSending(); }));
    EXPECT_EQ(namesFrom(beforePause + 2),
              (std::vector<std::string>{"ping", "ping", "onStatus:NetStream.Unpause.Notify", "V2500", "V2600", "ping",
                                        "onStatus:NetStream.Play.Stop"}))
        << "fresh pacing: the held frame goes first, at once";
}

// The file's reader counts its file with the player's session and address from its open until the play
// ends, also while the play is paused and past the end of the file (the reader stays for a seek).
TEST_F(PlayEngineVodTest, TheFileCountsWithThePlayersSessionFromItsOpenUntilThePlayEndsPausedOrNot) {
    PlayerSession player(connection);
    ASSERT_NE(player.session(), nullptr);
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(eventually([&] { return player.filesHeld() == 1; }));
    EXPECT_EQ(player.addressHolds(), 1);
    playStream->pause();
    ASSERT_TRUE(engine->isPaused());
    EXPECT_EQ(player.filesHeld(), 1) << "paused";
    playStream->resume(0);
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "onStatus:NetStream.Play.Stop"); }));
    EXPECT_EQ(player.filesHeld(), 1) << "past the end of the file";

    playStream.reset();
    EXPECT_TRUE(eventually([&] { return player.filesHeld() == 0; })) << "closed on the disk threads";
    EXPECT_EQ(player.addressHolds(), 0);
}

// The client's thread must not wait for a sender's read in progress: a pause returns while the read
// still blocks, the stopped run sends nothing of what it read, and the resumed play sends it first.
TEST_F(PlayEngineVodTest, PauseDoesNotWaitForAReadInProgressWhoseMessageWaitsForTheResume) {
    frames = {{'K', 0}, {'I', 100}, {'I', 200}, {'I', 300}};
    {
        std::lock_guard<std::mutex> lock(sources.mutex);
        sources.heldFrame = 2;
    }
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(sources.waitUntilHolding());
    const size_t beforePause = connection.written().size();
    EXPECT_EQ(namesFrom(beforePause - 2), (std::vector<std::string>{"K0", "V100"}));
    auto paused = std::async(std::launch::async, [&] { playStream->pause(); });
    const bool returned = paused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    sources.release();
    paused.get();
    ASSERT_TRUE(returned) << "the pause waited for the read in progress";
    EXPECT_FALSE(engine->isSending());

    playStream->resume(0);
    ASSERT_TRUE(eventually([&] { return !engine->isSending(); }));
    EXPECT_EQ(namesFrom(beforePause),
              (std::vector<std::string>{"ping", "onStatus:NetStream.Pause.Notify", "ping", "ping",
                                        "onStatus:NetStream.Unpause.Notify", "V200", "V300", "ping",
                                        "onStatus:NetStream.Play.Stop"}))
        << "the frame read while pausing goes out first after the resume, and only then";
}

TEST_F(PlayEngineVodTest, SeekRestartsAtTheKeyFrameAndAPausedSeekShowsOnlyThatFrame) {
    frames = framesOf(4);
    seekBack = 2;  // the source lands two messages before the key frame
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(eventually([&] { return !engine->isSending(); }));
    size_t mark = connection.written().size();
    playStream->seek(2500);
    ASSERT_TRUE(eventually([&] { return !engine->isSending(); }));
    std::vector<std::string> names = namesFrom(mark);
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"ping", "ping", "ping", "onStatus:NetStream.Seek.Notify",
                                        "onStatus:NetStream.Play.Start"}));
    // The audio before the key frame may go; the first video is the key frame of 2000.
    auto firstVideo = std::find_if(names.begin() + 5, names.end(),
                                   [](const std::string& name) { return name[0] == 'K' || name[0] == 'V'; });
    ASSERT_NE(firstVideo, names.end());
    EXPECT_EQ(*firstVideo, "K2000");
    EXPECT_EQ(names.back(), "onStatus:NetStream.Play.Stop");
    EXPECT_EQ(sources.taken().back(), "seek 2500");

    playStream->pause();
    seekBack = 0;
    mark = connection.written().size();
    playStream->seek(1300);
    ASSERT_TRUE(eventually([&] { return !engine->isSending(); }));
    EXPECT_EQ(namesFrom(mark), (std::vector<std::string>{"ping", "ping", "ping", "onStatus:NetStream.Seek.Notify",
                                                         "onStatus:NetStream.Play.Start", "K1000"}));
    EXPECT_TRUE(engine->isPaused());
}

// Whatever the client asks on its network thread (play, seek, pause, a paused seek, resume, close), the
// file is opened, read, seeked and closed only on the disk threads: never on the client's thread nor on
// the pacing pool's.
TEST_F(PlayEngineVodTest, TheFileIsOpenedReadSeekedAndClosedOnlyOnTheDiskThreads) {
    frames = framesOf(60);
    ASSERT_TRUE(playFile("long"));
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "K1000"); }));
    playStream->seek(30000);
    ASSERT_TRUE(eventually([&] { return sources.taken().back() == "seek 30000"; }));
    playStream->pause();
    playStream->seek(40000);  // paused: the key frame there only
    ASSERT_TRUE(eventually([&] { return !engine->isSending() && sources.taken().back() == "seek 40000"; }));
    playStream->resume(0);
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "K41000"); }));
    playStream->close();
    ASSERT_TRUE(eventually([&] { return sources.taken().back() == "closed /files/long"; }));
    EXPECT_EQ(sources.threadsTaken(), std::set<std::string>{"disk-calls"});
}

TEST_F(PlayEngineVodTest, CloseWhilePacingLeavesNoThreadAndNothingStartsAfterIt) {
    frames = framesOf(60);
    ASSERT_TRUE(playFile("long"));
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "K2000"); }));
    EXPECT_TRUE(engine->isSending());
    const int64_t start = platform::nowMs();
    playStream->close();  // the engine is closed without waiting for a step in progress
    EXPECT_LT(platform::nowMs() - start, 10000) << "without pacing out the rest of the file (58 s)";
    // The reader goes with the close, or with the end of a step that was reading then.
    EXPECT_TRUE(eventually([&] { return sources.taken().back() == "closed /files/long"; }));
    const size_t written = connection.written().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connection.written().size(), written);
    EXPECT_EQ(playStream->play(), PlayStart::kRefused) << "nothing plays on a closed stream";
}

// A closed engine goes as soon as nothing holds it, not after deferred deletion: the step of its sender
// still reading at the close keeps it, and the engine goes with the end of that step.
TEST_F(PlayEngineVodTest, AClosedEngineStaysWhileAStepStillReadsAndGoesWithIt) {
    ASSERT_TRUE(eventually([] { return PlayEngine::liveEngines() == 1; })) << "an earlier test's left";
    frames = {{'K', 0}, {'I', 100}, {'I', 200}, {'I', 300}};
    {
        std::lock_guard<std::mutex> lock(sources.mutex);
        sources.heldFrame = 2;
    }
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(sources.waitUntilHolding());
    playStream.reset();  // closes the engine without waiting for the step
    EXPECT_EQ(PlayEngine::liveEngines(), 1) << "freed under the step still reading";
    sources.release();
    EXPECT_TRUE(eventually([] { return PlayEngine::liveEngines() == 0; }));
    EXPECT_TRUE(eventually([&] { return sources.taken().back() == "closed /files/clip"; }));
}

TEST_F(PlayEngineVodTest, SecondPlayEndsTheFirstBeforeItsItemGoesAndLeavesALiveStream) {
    frames = framesOf(60);
    ASSERT_TRUE(playFile("first"));
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(0), "K2000"); }));
    ASSERT_TRUE(playFile("second"));
    // The second file is opened by its sender's first step on the disk threads, which waits for nothing of
    // the first sender; the first file's reader is closed there too, by a call of its own, so that a disk
    // that does not answer for the first file holds up no open of the second.
    ASSERT_TRUE(eventually([&] { return sources.taken().size() >= 3u; }));
    std::vector<std::string> events = sources.taken();
    EXPECT_EQ(events[0], "open /files/first");
    EXPECT_EQ(std::set<std::string>(events.begin() + 1, events.end()),
              (std::set<std::string>{"closed /files/first", "open /files/second"}));

    // A live play, then a file: the engine leaves the live stream.
    auto* live = new ClientBroadcastStream();
    live->setTimings(fastTimings());
    live->setApp("vod");
    live->setName("live");
    live->start();
    registry.AddClientBroadcastStream(live);
    live->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 0).get());
    auto* item = new PlayItem();
    item->type = 2;
    item->name = "live";
    playStream->setPlayItem(item);
    ASSERT_EQ(playStream->play(), PlayStart::kPlayed);
    EXPECT_EQ(live->consumerCount(), 1u);
    ASSERT_TRUE(playFile("third"));
    EXPECT_EQ(live->consumerCount(), 0u);
    registry.DelClientBroadcastStream(live, false);
}

// What a viewer whose picture froze does while a read of its file does not return: seeks, or pauses and
// resumes, again and again.
enum class FrozenPictureStep { kSeek, kPauseAndResume };

void PrintTo(FrozenPictureStep step, std::ostream* out) {
    *out << (step == FrozenPictureStep::kSeek ? "a seek" : "a pause and resume");
}

// Plays whose reads the disk may hold: a short give-up time for this test's process, unless the disk threads
// have begun already.
class PlayEngineVodGiveUpTest : public PlayEngineVodTest {
protected:
    void SetUp() override {
        ::setenv("ZELK_TEST_DISK_GIVE_UP_MS", "500", 0);
        PlayEngineVodTest::SetUp();
    }
    // The reads of `path` that are on the disk threads: waiting there, or running (the first read of a play
    // names what it does beside the file).
    static int64_t readsOnDisk(const std::string& path) {
        int64_t reads = 0;
        const auto calls = DiskWriterPool::calls().waitUntilWritten(std::chrono::milliseconds(0));
        for (const DiskWriterPool::Unwritten& call : calls) {
            if (call.name.rfind(path + " (", 0) == 0) reads += call.jobs;
        }
        return reads;
    }
    // The calls named by the file alone that wait on the disk threads: the closing of a play's reader.
    static int64_t closesOnDisk(const std::string& path) {
        int64_t closes = 0;
        const auto calls = DiskWriterPool::calls().waitUntilWritten(std::chrono::milliseconds(0));
        for (const DiskWriterPool::Unwritten& call : calls) {
            if (call.name == path) closes += call.jobs;
        }
        return closes;
    }
    size_t countOf(const std::string& name) {
        const std::vector<std::string> names = namesFrom(0);
        return static_cast<size_t>(std::count(names.begin(), names.end(), name));
    }
    static bool isMedia(const std::string& name) { return name[0] == 'K' || name[0] == 'V' || name[0] == 'A'; }
};

// A player that plays another file while the first read of the file before is held by its disk (a frozen
// NAS, the test hook here): the other file plays at once and to its end, and when the held read is given up
// its play, replaced, is told nothing. Once the disk answers, the replaced play does not read its file.
TEST_F(PlayEngineVodGiveUpTest, APlayOfAnotherFileIsNotHeldUpByTheHeldReadOfTheFileBefore) {
    testsupport::LogCapture log;
    testsupport::StalledDiskWriters stalled("/files/held");
    frames = framesOf(8);
    ASSERT_TRUE(playFile("held"));
    ASSERT_TRUE(eventually([&] { return readsOnDisk("/files/held") == 1; }));
    const size_t mark = connection.written().size();
    ASSERT_TRUE(playFile("other"));
    ASSERT_TRUE(eventually([&] { return contains(namesFrom(mark), "K1000"); })) << testing::PrintToString(namesFrom(0));
    EXPECT_EQ(readsOnDisk("/files/held"), 1) << "the read is still held";
    ASSERT_TRUE(eventually([&] { return log.contains("has not answered a call on /files/held ("); },
                           std::chrono::seconds(60)))
        << log.text();
    ASSERT_TRUE(eventually([&] { return namesFrom(mark).back() == "onStatus:NetStream.Play.Stop"; },
                           std::chrono::seconds(60)))
        << testing::PrintToString(namesFrom(mark));
    EXPECT_EQ(countOf("onStatus:NetStream.Play.StreamNotFound"), 0u) << testing::PrintToString(namesFrom(0));

    stalled.release();
    EXPECT_TRUE(DiskWriterPool::calls().waitUntilWritten(std::chrono::seconds(60)).empty());
    const std::vector<std::string> events = sources.taken();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open /files/held"), 0) << testing::PrintToString(events);
    EXPECT_EQ(countOf("onStatus:NetStream.Play.StreamNotFound"), 0u);
}

// A player that plays a file again and again while its disk holds the reads: each play replaces the one
// before, whose read, when it still waits in the disk's line, is withdrawn from there. The file system's
// share of reads (4) stays held, and one waits in its line, however many plays come, with no disk thread
// more than that share; only the last play is answered, with StreamNotFound once its own read is given up,
// and none of the replaced plays reads the file once the disk answers, nor has a reader to close there.
TEST_F(PlayEngineVodGiveUpTest, PlaysThatReplaceEachOtherOnAHeldDiskLeaveOneWaitingReadAndOnlyTheLastIsAnswered) {
    constexpr int64_t kShare = 4;
    constexpr int kPlays = 12;
    testsupport::StalledDiskWriters stalled("/files/held");
    const int threadsBefore = DiskWriterPool::calls().threadCount();
    for (int play = 1; play <= kPlays; ++play) {
        ASSERT_TRUE(playFile("held"));
        // This play's read is on the disk threads, beside the held ones and a withdrawn one's place.
        ASSERT_TRUE(eventually([&] { return readsOnDisk("/files/held") >= std::min<int64_t>(play, kShare + 1); }))
            << "play " << play;
        EXPECT_LE(readsOnDisk("/files/held"), kShare + 1) << "play " << play;
    }
    EXPECT_LE(DiskWriterPool::calls().threadCount(), threadsBefore + kShare);
    // A replaced play that never opened its file leaves nothing to close in the held disk's line.
    EXPECT_EQ(closesOnDisk("/files/held"), 0);
    const std::string refused = "onStatus:NetStream.Play.StreamNotFound";
    ASSERT_TRUE(eventually([&] { return countOf(refused) > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(countOf("onStatus:NetStream.Play.Start"), static_cast<size_t>(kPlays));
    EXPECT_EQ(namesFrom(0).back(), refused) << "the last play's answer";

    stalled.release();
    EXPECT_TRUE(DiskWriterPool::calls().waitUntilWritten(std::chrono::seconds(60)).empty());
    EXPECT_EQ(countOf(refused), 1u) << testing::PrintToString(namesFrom(0));
    const std::vector<std::string> names = namesFrom(0);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), isMedia), 0);
    const std::vector<std::string> events = sources.taken();
    EXPECT_EQ(std::count(events.begin(), events.end(), "open /files/held"), 0) << testing::PrintToString(events);
}

class PlayEngineVodHeldReadTest : public PlayEngineVodGiveUpTest,
                                  public testing::WithParamInterface<FrozenPictureStep> {};

// Each such step starts a run that waits behind the read held by the disk: the last is answered as the play
// is when its own read is given up (StreamNotFound after its Play.Start or Unpause.Notify), once it has
// waited the give-up time, and nothing of the runs before it is said; once the disk answers, the play goes
// on with a seek.
TEST_P(PlayEngineVodHeldReadTest, AStepBehindAHeldReadIsAnsweredAtTheGiveUpTimeAndThePlayGoesOnAfterIt) {
    frames = framesOf(4);
    {
        std::lock_guard<std::mutex> lock(sources.mutex);
        sources.heldFrame = 2;
    }
    ASSERT_TRUE(playFile("clip"));
    ASSERT_TRUE(sources.waitUntilHolding());
    const size_t mark = connection.written().size();
    const bool seeking = GetParam() == FrozenPictureStep::kSeek;
    for (int again = 0; again < 3; ++again) {
        if (seeking) {
            playStream->seek(1000 * again);
        } else {
            playStream->pause();
            playStream->resume(0);
        }
    }
    const std::string asked = seeking ? "onStatus:NetStream.Seek.Notify" : "onStatus:NetStream.Unpause.Notify";
    const std::string refused = "onStatus:NetStream.Play.StreamNotFound";
    // What was written after the last step's notice, up to `end`.
    const auto afterLastStep = [&](size_t end) {
        std::vector<std::string> names = namesFrom(mark);
        names.resize(std::min(names.size(), end - mark));
        const auto last = std::find(names.rbegin(), names.rend(), asked);
        return last == names.rend() ? std::vector<std::string>{} : std::vector<std::string>(last.base(), names.end());
    };
    const bool answered = eventually([&] { return contains(afterLastStep(connection.written().size()), refused); });
    EXPECT_FALSE(engine->isSending());
    sources.release();
    ASSERT_TRUE(answered) << testing::PrintToString(namesFrom(mark));
    const size_t after = connection.written().size();
    playStream->seek(2000);
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> names = namesFrom(after);
        return !names.empty() && names.back() == "onStatus:NetStream.Play.Stop";
    })) << testing::PrintToString(namesFrom(after));
    EXPECT_TRUE(contains(namesFrom(after), "K2000"));
    // The answer alone, and nothing of a run given up once its disk answered.
    const std::vector<std::string> answer = afterLastStep(after);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), refused), 1) << testing::PrintToString(answer);
    EXPECT_EQ(std::count_if(answer.begin(), answer.end(), isMedia), 0) << testing::PrintToString(answer);
}

INSTANTIATE_TEST_SUITE_P(FrozenPicture, PlayEngineVodHeldReadTest,
                         testing::Values(FrozenPictureStep::kSeek, FrozenPictureStep::kPauseAndResume),
                         [](const testing::TestParamInfo<FrozenPictureStep>& step) {
                             return step.param == FrozenPictureStep::kSeek ? "Seek" : "PauseAndResume";
                         });

}  // namespace
