#include "streams/ClientBroadcastStreamManager.h"

#include "common/DiskWriterPool.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "streams/AlwaysOnBroadcastStream.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamWithReplace.h"
#include "streams/FLVBroadcastStream.h"
#include "streams/PlayListBroadcastStream.h"
#include "streams/PullBroadcastStream.h"
#include "tests/streams/RecordingFakes.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Gate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <filesystem>
#include <thread>
#include <utility>

namespace {

using testsupport::eventually;

ClientBroadcastStream* newStream(const std::string& app, const std::string& name, int liveId) {
    ClientBroadcastStream* stream = new ClientBroadcastStream();
    stream->setApp(app);
    stream->setName(name);
    stream->setLiveId(liveId);
    stream->setTimings(fastTimings());
    stream->start();
    return stream;
}

class Registry : public ::testing::Test {
protected:
    Registry() : registry_(periods(), &lazyDelete_) {}
    ~Registry() override { lazyDelete_.deleteAllNow(); }

    // Deletes the removed streams once what their close handed on (the recording's stop on the disk
    // threads) has ended, as deferred deletion does: before a test's own recording services go.
    bool deleteRemovedStreams() {
        return eventually([&] {
            lazyDelete_.deleteAllNow();
            return lazyDelete_.pendingCount() == 0;
        });
    }

    static ClientBroadcastStreamManager::Periods periods() {
        ClientBroadcastStreamManager::Periods p;
        p.bitRateMs = 60000;  // the tests roll the window themselves
        p.deleteFilesMs = 5;
        return p;
    }

    // A publisher's connection; it outlives the streams that hold it, as a counted one does.
    FakeConnection connection_;
    LazyDeleteObjectManager lazyDelete_{0};
    ClientBroadcastStreamManager registry_;
};

TEST_F(Registry, FirstRegisteredWinsAndRemovalClosesOnce) {
    ClientBroadcastStream* first = newStream("live", "ch1", 7);
    ClientBroadcastStream* second = newStream("live", "ch1", 8);
    first->setPublisherIp("10.0.0.1");
    first->setStreamType(4);
    registry_.AddClientBroadcastStream(first);
    registry_.AddClientBroadcastStream(second);
    EXPECT_EQ(registry_.holdStream("live", "ch1").get(), first);
    EXPECT_EQ(registry_.holdStreamByPath("live/ch1").get(), first);
    EXPECT_EQ(registry_.holdStream("live", "CH1").get(), nullptr);
    EXPECT_TRUE(registry_.exists("live", "ch1"));
    EXPECT_EQ(registry_.getLiveId("live", "ch1"), 7);
    EXPECT_EQ(registry_.getStreamType("live", "ch1"), 4);
    EXPECT_EQ(registry_.getPublisherIp("live", "ch1"), "10.0.0.1");
    EXPECT_EQ(registry_.getLiveId("live", "none"), 0);
    EXPECT_EQ(registry_.getStreamType("live", "none"), 0);
    EXPECT_EQ(registry_.getPublisherIp("live", "none"), "");

    testsupport::LogCapture log;
    registry_.DelClientBroadcastStream(first, false);
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(registry_.holdStream("live", "ch1").get(), second);
    registry_.DelClientBroadcastStream(first, false);
    EXPECT_EQ(lazyDelete_.pendingCount(), 1u);
    std::string text = log.text();
    size_t line = text.find("DelClientBroadcastStream, the size of all broadcast streams is 1");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(text.find("DelClientBroadcastStream, the size of all broadcast streams is 1", line + 1), std::string::npos);

    registry_.delStreamByLiveId(8, false);
    EXPECT_EQ(registry_.streamCount(), 0u);
    registry_.delStreamByLiveId(8, false);
    EXPECT_EQ(lazyDelete_.pendingCount(), 2u);
}

TEST_F(Registry, RemovingAPublishedStreamCleansUpAndClosesItsConnection) {
    ClientBroadcastStream* stream = newStream("live", "ch1", 1);
    stream->setPublisherConnection(&connection_);
    registry_.AddClientBroadcastStream(stream);
    registry_.DelClientBroadcastStream(stream, true);
    EXPECT_EQ(connection_.taken(), (std::vector<std::string>{"cleanup", "close"}));
}

// Whoever lists a stream before starting it (an RTMP publish) may find it deleted in between (an
// administrator's delete): the close that found it not running ends it for good, whatever its kind, so
// that its start is refused, and it runs nothing, is listed nowhere and goes to deferred deletion once its
// registrant lets go.
TEST_F(Registry, AStreamClosedBetweenItsListingAndItsStartNeverRunsWhateverItsKind) {
    struct Kind {
        const char* name;
        std::function<ClientBroadcastStream*()> make;
    };
    const Kind kinds[] = {
        {"live", [] { return new ClientBroadcastStream(); }},
        {"published", [] {
             auto* stream = new ClientBroadcastStreamWithReplace();
             stream->setPlayback(true);  // a time-shift pass too
             stream->setReplaces({ReplaceWindow{}});
             return stream;
         }},
        {"pulled", [] { return new PullBroadcastStream(); }},
        {"play list", [] { return new PlayListBroadcastStream(5); }},
        {"file-fed", [] { return new FLVBroadcastStream(); }},
        {"still frame", [] { return new AlwaysOnBroadcastStream(true); }},
    };
    for (const Kind& kind : kinds) {
        ClientBroadcastStream* stream = kind.make();
        stream->setApp("live");
        stream->setName("ch1");
        stream->setLiveId(1);
        stream->setTimings(fastTimings());
        std::shared_ptr<ClientBroadcastStream> listed = registry_.AddClientBroadcastStream(stream);
        ASSERT_EQ(listed.get(), stream) << kind.name;
        registry_.delStreamByLiveId(1, true);

        EXPECT_FALSE(listed->start()) << kind.name;
        EXPECT_FALSE(listed->start()) << kind.name << ": a second start";
        EXPECT_TRUE(listed->isClosed()) << kind.name;
        EXPECT_TRUE(listed->hasEnded()) << kind.name;
        EXPECT_FALSE(listed->isHeld()) << kind.name << ": a task holds it";
        EXPECT_EQ(registry_.holdStream("live", "ch1"), nullptr) << kind.name;
        EXPECT_EQ(ClientBroadcastStreamManager::getInstance().holdStream("live", "ch1"), nullptr) << kind.name;
        listed.reset();
        EXPECT_TRUE(deleteRemovedStreams()) << kind.name;
    }
}

TEST_F(Registry, StreamStatusKinds) {
    ClientBroadcastStream* stream = newStream("live", "ch1", 1);
    registry_.AddClientBroadcastStream(stream);
    EXPECT_TRUE(registry_.getStreamStatus(3, "live", "ch1", ""));
    EXPECT_FALSE(registry_.getStreamStatus(5, "live", "ch1", ""));
    stream->setRecordStatus(RecordStatus::kRecording);
    EXPECT_TRUE(registry_.getStreamStatus(5, "live", "ch1", ""));
    stream->setRecordStatus(RecordStatus::kIdle);
    for (int kind : {0, 1, 2, 4, 6}) EXPECT_FALSE(registry_.getStreamStatus(kind, "live", "ch1", "rtmp://x")) << kind;
    EXPECT_FALSE(registry_.getStreamStatus(3, "live", "none", ""));
    registry_.DelClientBroadcastStream(stream, false);
}

class FakeChannels : public ILiveChannels, public IAlwaysOnRegistry, public IAlwaysOnStream {
public:
    bool findNamesById(int liveId, std::string* app, std::string* name) override {
        if (liveId != 5) return false;
        *app = "live";
        *name = "ch5";
        return true;
    }
    bool findOutputsById(int, ChannelOutputs*) override { return false; }
    IAlwaysOnStream* find(const std::string& app, const std::string& name) override {
        return app == "live" && name == "ch5" ? this : nullptr;
    }
    void updateBitRates() override { ++updates; }
    bool isStillFrameMode() override { return false; }
    void setStillFrame(IoBuffer*) override {}
    void startKeepAlive() override {}
    bool subscribe(IConsumer*) override { return true; }
    void handOverConsumers(ClientBroadcastStream*) override {}
    int64_t lastThreeSecondsBits() override { return 6 * 3072; }
    ClientBroadcastStream* broadcastStream() override { return nullptr; }

    std::atomic<int> updates{0};
};

TEST_F(Registry, BitRateOfTheLastThreeSecondsFallsBackToTheAlwaysOnStream) {
    FakeChannels channels;
    StreamServices services;
    services.liveChannels = &channels;
    services.alwaysOn = &channels;
    ScopedStreamServices installed(services);

    ClientBroadcastStream* stream = newStream("live", "ch5", 5);
    registry_.AddClientBroadcastStream(stream);
    for (int second = 0; second < 3; ++second) {
        auto message = audioMessage(std::vector<uint8_t>(384, 0xAF), second * 1000);
        stream->pushMessage(message.get());
        stream->updateBitRate();
    }
    EXPECT_EQ(registry_.getBitRate(5), 3);
    EXPECT_EQ(registry_.getBitRateByName("live", "ch5"), 3);
    EXPECT_EQ(registry_.getBitRate(99), 0);
    EXPECT_EQ(registry_.getBitRateByName("live", "none"), 0);
    registry_.DelClientBroadcastStream(stream, false);  // its close hands the players over
    EXPECT_EQ(registry_.getBitRate(5), 6);
    EXPECT_EQ(registry_.getBitRateByName("live", "ch5"), 6);
}

TEST_F(Registry, UnsubscribeFallsBackToThePresetStream) {
    ClientBroadcastStream* preset = newStream("preset", "preset", 0);
    RecordingConsumer consumer;
    preset->subscribe(&consumer);
    registry_.setPresetStream(preset);
    registry_.unsubscribe("live", "none", &consumer);
    EXPECT_EQ(preset->consumerCount(), 0u);
    registry_.setPresetStream(nullptr);
    preset->close();
    delete preset;
}

TEST_F(Registry, ManualRecordingOfAnAutomaticallyRecordedStream) {
    FakeRecording recording;
    StreamServices services;
    services.recording = &recording;
    ScopedStreamServices installed(services);
    ClientBroadcastStream* stream = newStream("live", "ch1", 1);
    stream->setRecordType(2);
    registry_.AddClientBroadcastStream(stream);
    testsupport::LogCapture log;
    EXPECT_EQ(registry_.startRecord("live", "ch1", "show", {{"m_title", "x"}}), "show");
    EXPECT_TRUE(log.contains("it is automatically recorded, can't be manually started"));
    EXPECT_EQ(stream->recordParams().at("m_title"), "x");
    EXPECT_TRUE(registry_.stopRecord("live", "ch1"));
    EXPECT_TRUE(log.contains("INFO StopRecord for live/ch1: the channel records by itself while it is published "
                             "(recordType 2); its recording goes on"))
        << log.text();
    EXPECT_EQ(stream->recordStatus(), RecordStatus::kRecording);
    EXPECT_FALSE(registry_.stopRecord("live", "none"));
    EXPECT_EQ(registry_.startRecord("live", "none", "show", {}), "");
    registry_.DelClientBroadcastStream(stream, false);
    EXPECT_TRUE(deleteRemovedStreams());
}

// A recording control that, while it runs, has another thread use the registry (as an event loop's
// look-up or another admin command would) and notes whether that call returned before the control went on.
class RegistryUsedMeanwhile : public FakeRecording {
public:
    std::string startRecording(ClientBroadcastStream& stream, const std::string& fileName) override {
        useRegistryMeanwhile();
        return FakeRecording::startRecording(stream, fileName);
    }
    void stopRecording(ClientBroadcastStream& stream, bool closing, bool markStopped) override {
        useRegistryMeanwhile();
        FakeRecording::stopRecording(stream, closing, markStopped);
    }
    // Runs `use` at the next start or stop, once.
    void useNext(std::function<void()> use) {
        returned_ = false;
        use_ = std::move(use);
    }
    // Whether that use returned while the control ran; its thread is over afterwards.
    bool returnedMeanwhile() {
        if (user_.joinable()) user_.join();
        return returnedMeanwhile_;
    }

private:
    void useRegistryMeanwhile() {
        // Taken by the first call only: a close that the use causes calls stopRecording again.
        std::function<void()> use = std::exchange(use_, nullptr);
        if (!use) return;
        user_ = std::thread([this, use] {
            use();
            returned_ = true;
        });
        // A control that holds the registry's list mutex keeps the use waiting until it has returned.
        returnedMeanwhile_ = eventually([this] { return returned_.load(); });
    }

    std::function<void()> use_;
    std::thread user_;
    std::atomic<bool> returned_{false};
    bool returnedMeanwhile_ = false;
};

TEST_F(Registry, StartAndStopRecordRunTheRecordingControlWithTheStreamListFree) {
    RegistryUsedMeanwhile recording;
    StreamServices services;
    services.recording = &recording;
    ScopedStreamServices installed(services);
    const struct {
        const char* what;
        bool start;    // StartRecord, else StopRecord
        bool removal;  // the stream is removed meanwhile, else another stream is looked up
        std::vector<std::string> calls;
    } cases[] = {
        {"StartRecord, a look-up meanwhile", true, false, {"start show"}},
        // Closed meanwhile; the close's stop follows on the disk threads and finds the fake's recording
        // begun or not yet, so it is left out of the comparison.
        {"StartRecord, the stream removed meanwhile", true, true, {"start show"}},
        {"StopRecord, a look-up meanwhile", false, false, {"stop -"}},
        // The close's stop (on the disk threads) and the stop that asked may come in either order; the
        // recording is stopped once, and the later one finds nothing left to stop.
        {"StopRecord, the stream removed meanwhile", false, true, {"stop"}},
    };
    int liveId = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ClientBroadcastStream* stream = newStream("live", "ch1", ++liveId);
        registry_.AddClientBroadcastStream(stream);
        if (!test.start) recording.FakeRecording::startRecording(*stream, "show");
        (void)recording.takeCalls();
        recording.useNext([&] {
            if (test.removal) {
                registry_.DelClientBroadcastStream(stream, false);
            } else {
                EXPECT_EQ(registry_.holdStream("live", "other"), nullptr);
            }
        });
        if (test.start) {
            EXPECT_EQ(registry_.startRecord("live", "ch1", "show", {}), "show");
        } else {
            EXPECT_TRUE(registry_.stopRecord("live", "ch1"));
        }
        EXPECT_TRUE(recording.returnedMeanwhile());
        // A removed stream's stop at close runs once its steps have let go of it.
        if (test.removal) {
            EXPECT_TRUE(eventually([&] { return !stream->isHeld(); }));
        }
        std::vector<std::string> calls = recording.takeCalls();
        if (test.start && test.removal) calls.erase(std::remove(calls.begin(), calls.end(), "stop closing"), calls.end());
        if (!test.start && test.removal) {
            for (std::string& call : calls) {
                if (call == "stop closing" || call == "stop -") call = "stop";
            }
        }
        EXPECT_EQ(calls, test.calls);
        if (!test.removal) {
            // Its stop at close comes before the next case looks at the calls.
            registry_.DelClientBroadcastStream(stream, false);
            EXPECT_TRUE(eventually([&] { return !stream->isHeld(); }));
        }
    }
}

TEST_F(Registry, RecordersAreStoppedWhenHandedInAndDeletedWhenFinished) {
    std::atomic<int> deleted{0};
    FakeRecorder* flv = new FakeRecorder("FileConsumer", "/d/a.flv", &deleted);
    flv->appName = "live";
    flv->streamName = "ch1";
    flv->filePath = "/d/a.flv";
    flv->finishOnStop = false;
    ASSERT_EQ(registry_.AddRecordInfo(flv), ClientBroadcastStreamManager::FileTaking::kTaken);
    EXPECT_FALSE(registry_.isRecordFileFree("live", "ch1", "/d/a.flv"));
    EXPECT_TRUE(registry_.isRecordFileFree("live", "ch1", "/d/b.flv"));
    registry_.DelRecordInfo(flv);
    ASSERT_TRUE(eventually([&] { return flv->stops == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(deleted, 0);  // still finishing in the background
    EXPECT_FALSE(registry_.isRecordFileFree("live", "ch1", "/d/a.flv"));
    flv->markFinished();
    ASSERT_TRUE(eventually([&] { return deleted == 1; }));
    EXPECT_TRUE(registry_.isRecordFileFree("live", "ch1", "/d/a.flv"));
}

TEST_F(Registry, ARecoveredMp4RecorderOfARecordAlreadyClosingIsDroppedAtOnce) {
    std::atomic<int> deleted{0};
    FakeRecorder* closing = new FakeRecorder("MP4FileConsumer", "/d/a.mp4", &deleted);
    closing->finishOnStop = false;
    for (FakeRecorder* r : {closing}) {
        r->appName = "live";
        r->streamName = "ch1";
        r->recordId = "id1";
    }
    ASSERT_EQ(registry_.AddRecordInfo(closing), ClientBroadcastStreamManager::FileTaking::kTaken);
    registry_.DelRecordInfo(closing);
    ASSERT_TRUE(eventually([&] { return closing->stops == 1; }));

    FakeRecorder* recovered = new FakeRecorder("MP4FileConsumer", "/d/a.mp4", &deleted);
    recovered->appName = "live";
    recovered->streamName = "ch1";
    recovered->recordId = "id1";
    testsupport::LogCapture log;
    registry_.DelRecordInfo(recovered);
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(log.contains("====live ch1 id1 /d/a.mp4 is same") || log.contains("is same"));

    FakeRecorder* flv = new FakeRecorder("FileConsumer", "/d/a.flv", &deleted);
    flv->appName = "live";
    flv->streamName = "ch1";
    flv->recordId = "id1";
    registry_.DelRecordInfo(flv);  // an FLV recorder is always queued
    ASSERT_TRUE(eventually([&] { return deleted == 2; }));
    closing->markFinished();
    ASSERT_TRUE(eventually([&] { return deleted == 3; }));
}

// A recording of a file that recorders still close or finish waits behind them instead of being refused:
// its writes are held, and once the last of them is deleted its start's rest runs and its writes are
// let go, in the order the recordings came; the file is held all along. A file that a recording writes
// (or waits to write) is refused to a second one.
TEST_F(Registry, ARecordingOfAFileStillClosingOrFinishingWaitsBehindThemAndGoesOnWhenTheyAreDeleted) {
    std::mutex mutex;
    std::vector<std::string> events;
    auto note = [&](const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    };
    // What a waiting recording's start does once freed: says who it is and whether it was stopped meanwhile.
    auto starts = [&](const std::string& who) {
        return [&note, who](bool handedIn) { note(who + (handedIn ? " starts, stopped" : " starts")); };
    };
    auto taken = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    };
    auto recorder = [](const char* file) {
        auto* made = new FakeRecorder("FileConsumer", file);
        made->appName = "live";
        made->streamName = "ch1";
        made->filePath = file;
        made->finishOnStop = false;
        return made;
    };
    using Taking = ClientBroadcastStreamManager::FileTaking;

    FakeRecorder* closing = recorder("/d/a.flv");
    ASSERT_EQ(registry_.AddRecordInfo(closing), Taking::kTaken);
    registry_.DelRecordInfo(closing);
    ASSERT_TRUE(eventually([&] { return closing->stops == 1; }));
    FakeRecorder* back = recorder("/d/a.flv");
    ASSERT_EQ(registry_.AddRecordInfo(back, starts("back")), Taking::kWaits);
    EXPECT_EQ(back->holds, 1);
    FakeRecorder* second = recorder("/d/a.flv");
    EXPECT_EQ(registry_.AddRecordInfo(second), Taking::kRefused) << "the waiting recording records that file";
    EXPECT_EQ(second->holds, 0);
    delete second;
    FakeRecorder* recovery = recorder("/d/a.flv");
    EXPECT_FALSE(registry_.finishUnlessRecorded(recovery));
    delete recovery;
    // The waiting recording stops before it could write: the next one waits behind it too.
    registry_.DelRecordInfo(back);
    ASSERT_TRUE(eventually([&] { return back->stops == 1; }));
    FakeRecorder* third = recorder("/d/a.flv");
    ASSERT_EQ(registry_.AddRecordInfo(third, starts("third")), Taking::kWaits);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(back->releases, 0);

    closing->markFinished();
    ASSERT_TRUE(eventually([&] { return back->releases == 1; }));
    EXPECT_EQ(taken(), std::vector<std::string>{"back starts, stopped"});
    EXPECT_EQ(third->releases, 0);
    EXPECT_FALSE(registry_.isRecordFileFree("live", "ch1", "/d/a.flv"));
    back->markFinished();
    ASSERT_TRUE(eventually([&] { return third->releases == 1; }));
    EXPECT_EQ(taken(), (std::vector<std::string>{"back starts, stopped", "third starts"}));
    EXPECT_FALSE(registry_.isRecordFileFree("live", "ch1", "/d/a.flv"));

    // A recovery's finisher holds its file the same way.
    FakeRecorder* finisher = recorder("/d/b.flv");
    ASSERT_TRUE(registry_.finishUnlessRecorded(finisher));
    ASSERT_TRUE(eventually([&] { return finisher->stops == 1; }));
    FakeRecorder* after = recorder("/d/b.flv");
    ASSERT_EQ(registry_.AddRecordInfo(after, starts("after the recovery")), Taking::kWaits);
    finisher->markFinished();
    ASSERT_TRUE(eventually([&] { return after->releases == 1; }));
    EXPECT_EQ(taken().back(), "after the recovery starts");

    for (FakeRecorder* done : {third, after}) {
        done->finishOnStop = true;
        registry_.DelRecordInfo(done);
    }
    EXPECT_TRUE(eventually([&] {
        return registry_.isRecordFileFree("live", "ch1", "/d/a.flv") &&
               registry_.isRecordFileFree("live", "ch1", "/d/b.flv");
    }));
}

// The server's stop: every stream closes with its recording stopped as StopRecord stops it (not kept as a
// closing stream keeps it for its return), on the disk threads, its publisher's connection closed; the
// wait for the recorders then names the files of those still finishing when it gives up.
TEST_F(Registry, ClosingAllStreamsStopsTheirRecordingsAndTheWaitNamesTheRecordersStillFinishing) {
    FakeRecording recording;
    StreamServices services;
    services.recording = &recording;
    ScopedStreamServices installed(services);
    ClientBroadcastStream* published = newStream("live", "ch1", 1);
    published->setPublisherConnection(&connection_);
    ClientBroadcastStream* other = newStream("live", "ch2", 2);
    for (ClientBroadcastStream* stream : {published, other}) {
        stream->setRecordType(2);
        registry_.AddClientBroadcastStream(stream);
        ASSERT_EQ(recording.startRecording(*stream, stream->getName()), stream->getName());
    }
    recording.takeCalls();
    auto* slow = new FakeRecorder("MP4FileConsumer", "/d/ch1.mp4");
    slow->filePath = "/d/ch1.mp4";
    slow->finishOnStop = false;
    ASSERT_EQ(registry_.AddRecordInfo(slow), ClientBroadcastStreamManager::FileTaking::kTaken);

    const ClientBroadcastStreamManager::ClosedStreams closed = registry_.closeAllStreams();
    EXPECT_EQ(closed.streams, 2);
    EXPECT_EQ(closed.recordings, 1);
    EXPECT_EQ(registry_.streamCount(), 0u);
    EXPECT_TRUE(published->isClosed());
    EXPECT_TRUE(other->isClosed());
    EXPECT_EQ(connection_.taken(), (std::vector<std::string>{"cleanup", "close"}));
    ASSERT_TRUE(eventually([&] { return recording.count() == 2; }));
    EXPECT_EQ(recording.takeCalls(), (std::vector<std::string>{"stop -", "stop -"}));

    registry_.DelRecordInfo(slow);
    ASSERT_TRUE(eventually([&] { return slow->stops == 1; }));
    EXPECT_EQ(registry_.waitForRecorders(std::chrono::milliseconds(20)), std::vector<std::string>{"/d/ch1.mp4"});
    slow->markFinished();
    EXPECT_EQ(registry_.waitForRecorders(std::chrono::seconds(20)), std::vector<std::string>{});
    EXPECT_TRUE(deleteRemovedStreams());
}

// A player whose deliveries the test holds, as a send that a disk does not let go of would hold them.
class HeldPlayer : public RecordingConsumer {
public:
    void pushMessage(RTMPMessage* message, int liveId) override {
        gate.pass();
        RecordingConsumer::pushMessage(message, liveId);
    }
    testsupport::Gate gate;
};

// The server's stop closes the streams within its deadline: a stream whose close waits for a delivery
// that its player holds is named, with the streams not reached after it, and the wait ends at the
// deadline; the streams are closed once the delivery ends. A later closing, nothing held, closes every
// stream and names none.
TEST_F(Registry, ClosingAllStreamsByADeadlineNamesTheStreamsThatAHeldDeliveryKeepsOpen) {
    ClientBroadcastStream* waiting = newStream("live", "waiting", 1);
    ClientBroadcastStream* held = newStream("live", "held", 2);
    ClientBroadcastStream* free = newStream("live", "free", 3);
    // Closed from the last listed on.
    for (ClientBroadcastStream* stream : {waiting, held, free}) registry_.AddClientBroadcastStream(stream);
    HeldPlayer player;
    ASSERT_TRUE(held->subscribe(&player));
    std::thread producer([&] { held->pushMessage(videoMessage({0x17, 0x01, 0x0A}, 0).get()); });
    ASSERT_TRUE(eventually([&] { return player.gate.arrivals() == 1; }));

    const auto limit = std::chrono::milliseconds(300);
    const auto asked = std::chrono::steady_clock::now();
    const ClientBroadcastStreamManager::ClosedStreams closed =
        registry_.closeAllStreamsBy(std::chrono::steady_clock::now() + limit);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, limit + std::chrono::seconds(10));
    EXPECT_EQ(closed.streams, 1);
    EXPECT_EQ(closed.left, (std::vector<std::string>{"live/held", "live/waiting"}));
    EXPECT_TRUE(free->isClosed());
    EXPECT_FALSE(waiting->isClosed());

    player.gate.open();
    producer.join();
    EXPECT_TRUE(eventually([&] { return registry_.streamCount() == 0 && waiting->isClosed() && held->isClosed(); }));
    EXPECT_EQ(player.count(), 1u);
    // The earlier closing may still be between its last stream and its end: a closing asked now waits for
    // it, so that the stream added next is left to the later closing, not taken by the earlier one.
    EXPECT_EQ(registry_.closeAllStreamsBy(std::chrono::steady_clock::now() + std::chrono::seconds(20)).left,
              std::vector<std::string>{});

    ClientBroadcastStream* later = newStream("live", "later", 4);
    registry_.AddClientBroadcastStream(later);
    const ClientBroadcastStreamManager::ClosedStreams again =
        registry_.closeAllStreamsBy(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(again.streams, 1);
    EXPECT_EQ(again.left, std::vector<std::string>{});
    EXPECT_TRUE(later->isClosed());
    EXPECT_TRUE(deleteRemovedStreams());
}

TEST_F(Registry, ExpiredTimeShiftFilesGoWithTheirSideFilesAndIndexEntry) {
    FakeRecordIndex index;
    StreamServices services;
    services.recordIndex = &index;
    ScopedStreamServices installed(services);
    testsupport::TempFolder folder;
    std::string file = folder.file("playback.dat");
    for (const char* suffix : {"", "c.meta", ".dec", ".adc"}) testsupport::writeWholeFile(file + suffix, "x");
    registry_.queuePlaybackFile(folder.file("gone.dat"), "gone", "live", "ch1");
    registry_.queuePlaybackFile(file, "2013/7/5/playback.dat", "live", "ch1");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(index.mutex);
        return !index.calls.empty();
    }));
    for (const char* suffix : {"", "c.meta", ".dec", ".adc"}) EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
    std::lock_guard<std::mutex> lock(index.mutex);
    EXPECT_EQ(index.calls, (std::vector<std::string>{"removed live/ch1 2013/7/5/playback.dat"}));
}

// Each expired file is deleted by a call of its own file system: one on a disk that does not answer (the
// pool's test hook holds its folder) holds up its own deletion, not another disk's.
TEST_F(Registry, AnExpiredFileOnADiskThatDoesNotAnswerHoldsUpOnlyItsOwnDeletion) {
    FakeRecordIndex index;
    StreamServices services;
    services.recordIndex = &index;
    ScopedStreamServices installed(services);
    testsupport::TempFolder folder;
    std::filesystem::create_directories(folder.file("frozen"));
    std::filesystem::create_directories(folder.file("healthy"));
    const std::string frozen = folder.file("frozen/old.dat");
    const std::string healthy = folder.file("healthy/old.dat");
    for (const std::string& file : {frozen, healthy}) testsupport::writeWholeFile(file, "x");
    DiskWriterPool::stallWritersNamed(folder.file("frozen"));
    registry_.queuePlaybackFile(frozen, "frozen", "live", "ch1");
    registry_.queuePlaybackFile(healthy, "healthy", "live", "ch2");
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(healthy); })) << "held up by the other disk";
    EXPECT_TRUE(std::filesystem::exists(frozen));
    DiskWriterPool::releaseStalledWriters();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(frozen); }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(index.mutex);
        return index.calls.size() == 2;
    }));
}

}  // namespace
