// The live play engine against a real broadcast stream in a registry of the test's own, writing to a
// fake RTMP connection.
#include "streams/PlayEngine.h"

#include "common/PacedTaskPool.h"
#include "media/MediaMessages.h"
#include "media/PlayItem.h"
#include "media/RTMPMessage.h"
#include "media/Status.h"
#include "media/Stream.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "platform/Clock.h"
#include "rtmp/Channel.h"
#include "rtmp/ChannelConnection.h"
#include "rtmp/InvokeMessage.h"
#include "rtmp/Packet.h"
#include "streams/ClientBroadcastStream.h"
#include "streams/ClientBroadcastStreamManager.h"
#include "streams/IPlayConnection.h"
#include "streams/IRtmpConnection.h"
#include "streams/PlayServices.h"
#include "streams/PullFailureNotices.h"
#include "streams/StreamCreationGate.h"
#include "tests/streams/FakePlayConnection.h"
#include "tests/streams/HeldOnDemandStreams.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SocketPairSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

class FakeChannels : public IPlayChannels {
public:
    bool findChannel(const std::string& app, const std::string& name, PlayChannel* out) override {
        if (app != "live" || (name != "stream" && name != "second")) return false;
        out->liveProperty = liveProperty;
        return true;
    }
    int liveProperty = 0;
};

// Client sessions over one end of socket pairs whose other ends nobody reads: what is queued beyond what
// the socket takes stays queued. Deleted, and the other ends closed, with the object.
class UnreadSessions {
public:
    explicit UnreadSessions(NioSocketAcceptor& acceptor) : m_acceptor(acceptor) {}
    ~UnreadSessions() {
        for (IoSession* session : m_sessions) delete session;
        for (int peer : m_peers) close(peer);
    }
    UnreadSessions(const UnreadSessions&) = delete;
    UnreadSessions& operator=(const UnreadSessions&) = delete;

    IoSession* open() {
        int peer = -1;
        m_sessions.push_back(testsupport::openSocketPairSession(m_acceptor, static_cast<int>(m_sessions.size()) + 1,
                                                                "192.0.2.7", 1935, peer));
        m_peers.push_back(peer);
        return m_sessions.back();
    }

private:
    NioSocketAcceptor& m_acceptor;
    std::vector<IoSession*> m_sessions;
    std::vector<int> m_peers;
};

class PlayEngineTest : public testing::Test {
protected:
    void SetUp() override {
        previous = playServices();
        PlayServices services;
        services.channels = &channels;
        services.registry = &registry;
        installPlayServices(services);
    }
    void TearDown() override {
        playStream.reset();
        if (published) registry.DelClientBroadcastStream(published, false);
        if (secondStream) registry.DelClientBroadcastStream(secondStream, false);
        lazyDelete.deleteAllNow();
        installPlayServices(previous);
    }
    // The stream started and registered as live/<name>, still without data (a pull that has not
    // delivered yet).
    ClientBroadcastStream* registerStream(ClientBroadcastStream* stream, const std::string& name = "stream") {
        stream->setTimings(fastTimings());
        stream->setApp("live");
        stream->setName(name);
        stream->start();
        registry.AddClientBroadcastStream(stream);
        return stream;
    }
    // A running stream live/<name> holding an AVC header, a key frame and two inter frames.
    ClientBroadcastStream* publishStream(const std::string& name) {
        ClientBroadcastStream* stream = registerStream(new ClientBroadcastStream(), name);
        stream->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x42}, 0).get());
        stream->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 1000).get());
        stream->pushMessage(videoMessage({0x27, 0x01, 0xBB}, 1040).get());
        stream->pushMessage(videoMessage({0x27, 0x01, 0xCC}, 1080).get());
        return stream;
    }
    void publish() { published = publishStream("stream"); }
    PlayEngine* play(const std::string& name = "stream") {
        playStream.reset(new Stream([this](Stream& owner) {
            engine = new PlayEngine(owner, &connection);
            engine->setTimings(engineTimings);
            return std::unique_ptr<IPlayEngine>(new PlayEngineHolder(engine));
        }));
        playStream->setStreamId(2);
        playStream->start();
        return playAgain(name);
    }
    // A play request on the same play-side stream and engine, as a second "play" command makes it.
    PlayEngine* playAgain(const std::string& name) {
        auto* item = new PlayItem();
        item->type = 2;
        item->name = name;
        playStream->setPlayItem(item);
        started = playStream->play([this](PlayOutcome outcome) { answers.push_back(outcome); });
        played = started == PlayStart::kPlayed;
        return engine;
    }
    std::vector<Written> videoOf(const std::vector<Written>& written) {
        std::vector<Written> video;
        for (const Written& item : written) {
            if (item.dataType == 9) video.push_back(item);
        }
        return video;
    }

    FakeChannels channels;
    PlayEngine::Timings engineTimings;
    LazyDeleteObjectManager lazyDelete{0};
    ClientBroadcastStreamManager registry{ClientBroadcastStreamManager::Periods{}, &lazyDelete};
    PlayServices previous;
    FakePlayConnection connection;
    ClientBroadcastStream* published = nullptr;
    ClientBroadcastStream* secondStream = nullptr;
    std::unique_ptr<Stream> playStream;
    PlayEngine* engine = nullptr;
    bool played = false;
    PlayStart started = PlayStart::kRefused;
    std::vector<PlayOutcome> answers;  // what a play answered later was told
};

TEST_F(PlayEngineTest, JoinerGetsAnnouncementHeadersThenTheCachedKeyFrameOnItsOwnTimeline) {
    publish();
    play();
    ASSERT_TRUE(played);
    const std::vector<Written> written = connection.written();
    ASSERT_GE(written.size(), 6u);
    EXPECT_EQ("ChunkSizeMessage", written[0].name);
    EXPECT_EQ("PingMessage", written[1].name);
    EXPECT_EQ("PingMessage", written[2].name);
    EXPECT_EQ("onStatus:NetStream.Play.Reset", written[3].name);
    EXPECT_EQ("onStatus:NetStream.Play.Start", written[4].name);
    EXPECT_EQ(9, written[4].channel);
    const std::vector<Written> video = videoOf(written);
    ASSERT_EQ(4u, video.size());
    EXPECT_EQ(0x00, video[0].payload[1]) << "the decoder configuration comes first";
    EXPECT_EQ(0, video[0].timestamp);
    EXPECT_EQ(0xAA, video[1].payload[2]) << "then the key frame the stream cached";
    EXPECT_EQ(0, video[1].timestamp);
    EXPECT_EQ(40, video[2].timestamp);
    EXPECT_EQ(80, video[3].timestamp);
    EXPECT_EQ(10, video[1].channel);

    // Live from here on: later frames keep their spacing.
    published->pushMessage(videoMessage({0x27, 0x01, 0xDD}, 1120).get());
    EXPECT_EQ(120, videoOf(connection.written()).back().timestamp);
}

// What a consumer saw of the stream's message when its turn came in a delivery.
class SpyConsumer : public IConsumer {
public:
    const char* getClassName() const override { return "SpyConsumer"; }
    void pushMessage(RTMPMessage* message, int liveId) override {
        IConsumer::pushMessage(message, liveId);
        auto* body = static_cast<PayloadMessage*>(message->getBody());
        seen = message;
        time = body->getTimestamp();
        position = body->getData()->position();
        bytes.assign(body->getData()->array(), body->getData()->array() + body->getData()->limit());
    }
    RTMPMessage* seen = nullptr;
    int time = -1;
    int position = -1;
    std::vector<uint8_t> bytes;
};

// The stream hands one message to all its consumers: the player sends it at its own time, and the
// consumer after it finds the message as the stream made it (its time, bytes and read position).
TEST_F(PlayEngineTest, APlayerSendsTheSharedMessageAtItsOwnTimeWithoutChangingIt) {
    publish();
    SpyConsumer spy;
    published->subscribe(&spy);  // first: the player that joins next gets each message before it
    play();
    ASSERT_TRUE(played);
    published->pushMessage(videoMessage({0x27, 0x01, 0xDD}, 1120).get());
    EXPECT_EQ(120, videoOf(connection.written()).back().timestamp) << "the player's own time";
    EXPECT_EQ(1120, spy.time);
    EXPECT_EQ(0, spy.position);
    EXPECT_EQ((std::vector<uint8_t>{0x27, 0x01, 0xDD}), spy.bytes);
    published->unsubscribe(&spy);
}

TEST_F(PlayEngineTest, ChannelThatMayNotBePlayedOrHasNoStreamGetsStreamNotFound) {
    play();
    EXPECT_FALSE(played);
    EXPECT_EQ("onStatus:NetStream.Play.StreamNotFound", connection.written().back().name);

    publish();
    channels.liveProperty = 2;
    published->setLiveProperty(2);
    play();
    EXPECT_FALSE(played);
    EXPECT_EQ("onStatus:NetStream.Play.StreamNotFound", connection.written().back().name);
}

TEST_F(PlayEngineTest, SeekOnALiveStreamReturnsToTheLiveEdgeFromAKeyFrameOnTheHourTimeline) {
    publish();
    play();
    engine->Seek(0);
    const std::vector<Written> written = connection.written();
    size_t restart = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i].name == "onStatus:NetStream.Seek.Notify") restart = i;
    }
    ASSERT_GT(restart, 5u);
    EXPECT_EQ("PingMessage", written[restart - 3].name);  // StreamEOF, StreamIsRecorded, StreamBegin
    EXPECT_EQ("onStatus:NetStream.Play.Start", written[restart + 1].name);
    std::vector<Written> after(written.begin() + static_cast<long>(restart), written.end());
    const std::vector<Written> video = videoOf(after);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(0x17, video[0].payload[0]) << "the client starts again at a key frame";
    // The live timeline now counts from the position in the clock hour.
    EXPECT_GE(video[0].timestamp, 0);
    EXPECT_LT(video[0].timestamp, 3600000);
    EXPECT_EQ(video[0].timestamp + 40, video[1].timestamp);
}

TEST_F(PlayEngineTest, EngineOfAStreamThatWasRemovedAndDeletedNeverTouchesIt) {
    publish();
    play();
    registry.DelClientBroadcastStream(published, false);
    published = nullptr;
    lazyDelete.deleteAllNow();  // the stream is gone from memory
    engine->Pause();
    engine->Seek(5000);
    engine->Resume(0);
    playStream.reset();  // closes the engine
}

// An engine that no task holds goes with its close, at once, not after deferred deletion.
TEST_F(PlayEngineTest, AClosedLivePlayerThatNothingElseHoldsGoesAtOnce) {
    ASSERT_TRUE(testsupport::eventually([] { return PlayEngine::liveEngines() == 0; })) << "an earlier test's";
    publish();
    play();
    ASSERT_TRUE(played);
    EXPECT_EQ(PlayEngine::liveEngines(), 1);
    playStream.reset();
    EXPECT_EQ(PlayEngine::liveEngines(), 0);
    EXPECT_EQ(published->consumerCount(), 0u);
}

// A player that switches channels on the same stream id, and seeks, is subscribed to one stream at a
// time; once its engine is closed and deleted, both streams go on without it.
TEST_F(PlayEngineTest, PlayingAnotherChannelOrSeekingLeavesTheStreamPlayedBefore) {
    publish();
    secondStream = publishStream("second");
    play("stream");
    ASSERT_TRUE(played);
    engine->Seek(0);
    EXPECT_EQ(1u, published->consumerCount());
    playAgain("second");
    ASSERT_TRUE(played);
    EXPECT_EQ(0u, published->consumerCount());
    EXPECT_EQ(1u, secondStream->consumerCount());
    const size_t before = videoOf(connection.written()).size();
    published->pushMessage(videoMessage({0x27, 0x01, 0x01}, 1120).get());
    EXPECT_EQ(before, videoOf(connection.written()).size()) << "nothing more of the first channel";
    secondStream->pushMessage(videoMessage({0x27, 0x01, 0x02}, 1120).get());
    EXPECT_EQ(before + 1, videoOf(connection.written()).size());
    EXPECT_EQ("onStatus:NetStream.Play.Start", [&] {
        std::string last;
        for (const Written& item : connection.written()) {
            if (item.name.rfind("onStatus:", 0) == 0) last = item.name;
        }
        return last;
    }());

    engine->Seek(0);
    EXPECT_EQ(0u, published->consumerCount());
    EXPECT_EQ(1u, secondStream->consumerCount());

    playStream.reset();  // the engine is closed and gone from memory: nothing else holds it
    EXPECT_EQ(0u, published->consumerCount());
    EXPECT_EQ(0u, secondStream->consumerCount());
    published->pushMessage(videoMessage({0x17, 0x01, 0x03}, 1160).get());
    secondStream->pushMessage(videoMessage({0x17, 0x01, 0x04}, 1160).get());
}

TEST_F(PlayEngineTest, ClosingDuringTheWaitForFirstDataEndsTheWaitAtOnce) {
    // A close that waited for the wait's next look at the stream would wait a minute.
    engineTimings.waitPollMs = 60000;
    engineTimings.waitLimitMs = 120000;
    published = registerStream(new ClientBroadcastStream());
    play();
    EXPECT_TRUE(played);
    const auto start = std::chrono::steady_clock::now();
    playStream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0u, published->consumerCount());
}

// A failed attempt of the channel's pull ends the wait for its first data at once with StreamNotFound,
// long before the wait's next look; another channel's failure does not, and a wait that ends otherwise
// stops listening.
TEST_F(PlayEngineTest, AFailedAttemptOfTheChannelsPullEndsTheWaitForFirstDataWithStreamNotFound) {
    engineTimings.waitPollMs = 60000;
    engineTimings.waitLimitMs = 120000;
    PullFailureNotices& notices = PullFailureNotices::getInstance();
    published = registerStream(new ClientBroadcastStream());
    play();
    EXPECT_TRUE(played);
    EXPECT_EQ(published->waitingPlayers(), 1);
    const size_t announced = connection.written().size();
    notices.failed("live/second");
    EXPECT_EQ(connection.written().size(), announced) << "another channel's pull";
    notices.failed("live/stream");
    ASSERT_EQ(connection.written().size(), announced + 1);
    EXPECT_EQ("onStatus:NetStream.Play.StreamNotFound", connection.written().back().name);
    EXPECT_EQ(published->waitingPlayers(), 0);
    EXPECT_EQ(notices.listeners(), 0u);

    play();
    EXPECT_EQ(notices.listeners(), 1u);
    playStream.reset();
    EXPECT_EQ(notices.listeners(), 0u) << "the closed player's wait";
    EXPECT_EQ(published->waitingPlayers(), 0);
}

// A play that waits for its stream's first media is answered as played; when the wait ends without media
// (the time-out, the channel's pull failing, the stream gone) the client is told StreamNotFound and the
// connection, once, why, so that it corrects its line and viewer count; a wait that joins its stream, and
// one whose play has moved on, tell it nothing.
TEST_F(PlayEngineTest, AWaitThatEndsWithoutMediaTellsTheConnectionThatItsPlayIsRefusedAfterAll) {
    struct Case {
        const char* what;
        int64_t waitLimitMs;
        std::function<void()> end;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"time-out", 300, [] {}, {"live/stream: no media came within 300 ms"}},
        {"pull failed", 60000, [] { (void)PullFailureNotices::getInstance().failed("live/stream"); },
         {"live/stream: the channel's pull failed"}},
        {"stream gone", 60000,
         [this] {
             registry.DelClientBroadcastStream(published, false);
             published = nullptr;
         },
         {"live/stream: the channel's stream closed before its first media"}},
        {"media came", 60000,
         [this] {
             published->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x42}, 0).get());
             published->pushMessage(videoMessage({0x17, 0x01, 0xAA}, 1000).get());
         },
         {}},
        {"another play", 60000, [this] { playAgain("second"); }, {}}};
    engineTimings.waitPollMs = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engineTimings.waitLimitMs = c.waitLimitMs;
        published = registerStream(new ClientBroadcastStream());
        ClientBroadcastStream* waitedOn = published;
        const size_t before = connection.refusedAfterAll().size();
        play();
        ASSERT_TRUE(played) << "answered as played while it waits";
        c.end();
        if (c.told.empty()) {
            EXPECT_TRUE(testsupport::eventually([&] { return waitedOn->waitingPlayers() == 0; })) << "the wait ended";
        } else {
            // The connection is told first, then the client: the status may follow a moment later.
            ASSERT_TRUE(testsupport::eventually([&] {
                const std::vector<Written> written = connection.written();
                return connection.refusedAfterAll().size() > before && !written.empty() &&
                       written.back().name == "onStatus:NetStream.Play.StreamNotFound";
            })) << "told StreamNotFound";
        }
        playStream.reset();
        const std::vector<std::string> all = connection.refusedAfterAll();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.told);
        if (published != nullptr) registry.DelClientBroadcastStream(published, false);
        published = nullptr;
        connection.clear();
    }
}

// A stream that counts how often a player was seen leaving it (a lazy pull closes on that).
class LeaveCountingStream : public ClientBroadcastStream {
public:
    std::atomic<int> left{0};

private:
    void consumerLeft() override { ++left; }
};

TEST_F(PlayEngineTest, APlayerThatLeavesBeforeItsWaitFirstLooksIsSeenLeavingTheStream) {
    // Every thread of the pool is busy, so the wait's first step cannot run before the player leaves.
    PacedTaskPool& pool = PacedTaskPool::shared();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy{0};
    std::vector<PacedTaskPool::TaskRef> blockers;
    for (int i = 0; i < pool.threadCount(); ++i) {
        blockers.push_back(pool.schedule([&busy, released] {
            ++busy;
            released.wait();
            return int64_t(-1);
        }));
    }
    ASSERT_TRUE(testsupport::eventually([&] { return busy.load() == pool.threadCount(); }));

    auto* stream = new LeaveCountingStream();
    published = registerStream(stream);
    play();
    EXPECT_TRUE(played);
    EXPECT_EQ(published->waitingPlayers(), 1) << "counted from the play on";
    playStream.reset();
    EXPECT_EQ(published->waitingPlayers(), 0);
    EXPECT_EQ(stream->left.load(), 1) << "a lazy pull started for this player would close now";

    release.set_value();
    for (const PacedTaskPool::TaskRef& blocker : blockers) pool.cancel(blocker);
}

// A client whose queue lags more than 30 s, or holds more than half of its byte limit, loses its video
// until it has caught up and a key frame comes; codec headers and audio go on. One line when the dropping
// starts and one when it ends, with the count; none per message.
TEST_F(PlayEngineTest, AClientThatLagsOrHasHalfItsByteLimitQueuedLosesVideoButNotCodecHeadersNorAudio) {
    publish();
    play();
    NioSocketAcceptor acceptor;
    acceptor.maxQueuedBytes = 16 << 20;
    acceptor.maxQueuedBytesSetting = "max_buffer_size";
    UnreadSessions sessions(acceptor);
    struct Case {
        const char* behind;           // the start of the line that says the dropping starts
        std::function<void(IoSession&)> fallBehind;
    };
    const std::vector<Case> cases = {
        {"INFO RTMP player 192.0.2.7 of live/stream is 31000 ms behind: its video is dropped",
         [](IoSession& session) {
             // A large buffer stays in flight (nobody reads the socket) and what is queued behind it ages.
             // The clock outlives the test: a thread of the process (the deferred deletions' one) may
             // have read the override just before it ends and call the clock after.
             static platform::ManualClock clock;
             platform::ScopedClockOverride clockOverride(clock);
             testsupport::plug(session);
             clock.advanceMs(31000);
             session.enqueueWrite(testsupport::zeroBytes(16));
         }},
        {"INFO RTMP player 192.0.2.7 of live/stream falls behind: 8388609 bytes wait for it and a video frame of 3 "
         "bytes comes, of a limit of 16777216 (max_buffer_size)",
         [](IoSession& session) {
             testsupport::plug(session);
             session.enqueueWrite(testsupport::zeroBytes((8 << 20) + 1));  // one byte more than half the limit
         }},
    };
    int32_t time = 1100;
    for (const Case& c : cases) {
        IoSession* session = sessions.open();
        c.fallBehind(*session);
        connection.session = session;
        testsupport::LogCapture log;
        const size_t videoBefore = videoOf(connection.written()).size();
        const size_t allBefore = connection.written().size();
        published->pushMessage(videoMessage({0x27, 0x01, 0x01}, time += 40).get());
        published->pushMessage(videoMessage({0x17, 0x01, 0x02}, time += 40).get());
        EXPECT_EQ(videoBefore, videoOf(connection.written()).size()) << c.behind << ": no frame, not even a key frame";
        published->pushMessage(videoMessage({0x17, 0x00, 0x01, 0x43}, time += 10).get());
        EXPECT_EQ(videoBefore + 1, videoOf(connection.written()).size()) << c.behind << ": a new AVC sequence header goes";
        published->pushMessage(audioMessage({0xAF, 0x01, 0x03}, time += 10).get());
        EXPECT_EQ(allBefore + 2, connection.written().size()) << c.behind << ": the audio goes";

        // The client has caught up (a session with nothing waiting): video goes on at the next key frame.
        connection.session = sessions.open();
        published->pushMessage(videoMessage({0x27, 0x01, 0x04}, time += 20).get());
        EXPECT_EQ(videoBefore + 1, videoOf(connection.written()).size()) << c.behind << ": no inter frame before the key frame";
        published->pushMessage(videoMessage({0x17, 0x01, 0x05}, time += 40).get());
        EXPECT_EQ(videoBefore + 2, videoOf(connection.written()).size()) << c.behind;
        const std::string text = log.text();
        EXPECT_NE(text.find(c.behind), std::string::npos) << text;
        EXPECT_EQ(text.find(" behind"), text.rfind(" behind")) << text;
        EXPECT_NE(text.find("INFO RTMP player 192.0.2.7 of live/stream has caught up: its video goes on from a key frame "
                            "after 3 dropped video messages"),
                  std::string::npos)
            << text;
    }
    playStream.reset();
    connection.session = nullptr;
}

class PlayEngineOnDemandTest : public PlayEngineTest {
protected:
    void SetUp() override {
        PlayEngineTest::SetUp();
        PlayServices services = playServices();
        services.onDemand = &onDemand;
        installPlayServices(services);
    }
    bool wrote(const std::string& name) {
        for (const Written& item : connection.written()) {
            if (item.name == name) return true;
        }
        return false;
    }
    HeldOnDemandStreams onDemand;
};

// A play of a channel without a stream is answered later: the engine returns at once while a job makes
// the stream, and goes on with the creation's outcome. One that was stopped, replaced by another play or
// closed meanwhile is not resumed and nothing more is sent for it, but it is answered, withdrawn: its
// connection holds what its client sent after the play until it is.
TEST_F(PlayEngineOnDemandTest, APlayWaitsForItsStreamWithoutAThreadAndGoesOnWithTheOutcome) {
    enum class Meanwhile { kNothing, kStop, kPlayAgain, kClose };
    struct Case {
        const char* what;
        Meanwhile meanwhile;
        bool created;
        PlayOutcome answer;
        const char* lastStatus;  // sent once the creation has ended
    };
    const Case cases[] = {
        {"made", Meanwhile::kNothing, true, PlayOutcome::kPlayed, "onStatus:NetStream.Play.Start"},
        {"none made", Meanwhile::kNothing, false, PlayOutcome::kRefused, "onStatus:NetStream.Play.StreamNotFound"},
        {"stopped first", Meanwhile::kStop, true, PlayOutcome::kWithdrawn, ""},
        {"another channel played first", Meanwhile::kPlayAgain, true, PlayOutcome::kWithdrawn, ""},
        {"closed first", Meanwhile::kClose, true, PlayOutcome::kWithdrawn, ""},
        {"closed first, none made", Meanwhile::kClose, false, PlayOutcome::kWithdrawn, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answers.clear();
        const size_t before = onDemand.creations();
        play();
        EXPECT_EQ(started, PlayStart::kLater);
        ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == before + 1; }));
        EXPECT_TRUE(answers.empty()) << "not answered before the stream is made";
        if (c.meanwhile == Meanwhile::kStop) engine->Stop();
        if (c.meanwhile == Meanwhile::kClose) engine->Close();
        if (c.meanwhile == Meanwhile::kPlayAgain) {
            secondStream = publishStream("second");
            playAgain("second");
            EXPECT_EQ(started, PlayStart::kPlayed);
        }
        connection.clear();
        if (c.created) publish();
        onDemand.end(c.created);
        EXPECT_EQ(answers, std::vector<PlayOutcome>{c.answer}) << "answered once";
        std::string lastStatus;
        for (const Written& item : connection.written()) {
            if (item.name.rfind("onStatus:", 0) == 0) lastStatus = item.name;
        }
        EXPECT_EQ(lastStatus, c.lastStatus);
        EXPECT_EQ(published != nullptr ? published->consumerCount() : 0u, c.answer == PlayOutcome::kPlayed ? 1u : 0u);
        if (secondStream != nullptr) {
            EXPECT_EQ(secondStream->consumerCount(), 1u) << "the play that replaced it plays on";
        }
        playStream.reset();
        for (ClientBroadcastStream** stream : {&published, &secondStream}) {
            if (*stream != nullptr) registry.DelClientBroadcastStream(*stream, false);
            *stream = nullptr;
        }
        lazyDelete.deleteAllNow();
    }
}

// Players that ask for the same channel while its stream is being made join that one creation and are
// each told its outcome; nobody waits on a thread meanwhile, and players of another channel start a
// creation of their own.
// A closed engine goes as soon as nothing holds it, not after deferred deletion: the creation of the stream
// its play waits for keeps it, withdraws the play once it ends, and frees it then.
TEST_F(PlayEngineOnDemandTest, AClosedEngineStaysWhileTheCreationItWaitsForHoldsItAndGoesWithIt) {
    ASSERT_TRUE(testsupport::eventually([] { return PlayEngine::liveEngines() == 0; })) << "an earlier test's";
    play();
    ASSERT_EQ(started, PlayStart::kLater);
    ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == 1; }));
    playStream.reset();
    EXPECT_EQ(PlayEngine::liveEngines(), 1) << "freed while the creation may still go on with its play";
    onDemand.end(false);
    EXPECT_EQ(answers, std::vector<PlayOutcome>{PlayOutcome::kWithdrawn});
    EXPECT_TRUE(testsupport::eventually([] { return PlayEngine::liveEngines() == 0; }));
}

TEST_F(PlayEngineOnDemandTest, PlayersAskingMeanwhileJoinTheCreationInFlight) {
    std::vector<std::atomic<int>> told(4);
    for (auto& each : told) each = -1;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(startStreamOnDemand("live", "stream", [&told, i](bool created) { told[i] = created ? 1 : 0; }));
    }
    ASSERT_TRUE(startStreamOnDemand("live", "second", [&told](bool created) { told[3] = created ? 1 : 0; }));
    ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == 2; }));
    std::vector<std::string> asked = onDemand.asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"live/second", "live/stream"})) << "one creation a channel";
    for (const auto& each : told) EXPECT_EQ(each.load(), -1);

    onDemand.end(true, "live/stream");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(told[i].load(), 1);
    EXPECT_EQ(told[3].load(), -1) << "the other channel's creation is its own";
    onDemand.end(false, "live/second");
    EXPECT_EQ(told[3].load(), 0);

    // Once it has ended, the next player starts a creation of its own.
    ASSERT_TRUE(startStreamOnDemand("live", "stream", [](bool) {}));
    ASSERT_TRUE(testsupport::eventually([&] { return onDemand.creations() == 3; }));
    onDemand.end(false);
}

TEST(StreamCreationGateTest, OneAskerCreatesTheOthersAreToldItsOutcome) {
    StreamCreationGate& gate = StreamCreationGate::getInstance();
    std::vector<std::string> told;
    auto asker = [&told](const std::string& who) { return [&told, who](bool created) { told.push_back(who + (created ? "+" : "-")); }; };
    EXPECT_TRUE(gate.join("live/gate", asker("first")));
    EXPECT_FALSE(gate.join("live/gate", asker("second"))) << "joined, not waiting";
    EXPECT_TRUE(gate.join("live/other", asker("other"))) << "another channel never waits behind it";
    EXPECT_TRUE(told.empty());
    gate.finish("live/gate", true);
    EXPECT_EQ(told, (std::vector<std::string>{"first+", "second+"}));
    EXPECT_TRUE(gate.join("live/gate", asker("later"))) << "a creation of its own";
    gate.finish("live/gate", false);
    gate.finish("live/other", false);
    EXPECT_EQ(told, (std::vector<std::string>{"first+", "second+", "later-", "other-"}));
}

}  // namespace
