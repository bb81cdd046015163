// Pulled streams and transcoded output streams against the transfer-job stand-in on loopback: what
// they ask for, how they publish what comes back and how they end.
#include "streams/OutputBroadcastStream.h"
#include "streams/PullBroadcastStream.h"

#include "common/MediaFrameRecord.h"
#include "platform/Clock.h"
#include "streams/IPushEngine.h"
#include "streams/PullFailureNotices.h"
#include "streams/PulledChannelFailures.h"
#include "streams/StreamServices.h"
#include "tests/streams/StreamTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TransferJobsStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using testsupport::eventually;
using testsupport::TransferJobsStandIn;
using Bytes = std::vector<uint8_t>;

class StandInEngines : public ITransferEngines {
public:
    bool find(std::string* ip, int* commandPort) override {
        if (port == 0) return false;
        *ip = "127.0.0.1";
        *commandPort = port;
        return true;
    }
    std::atomic<int> port{0};
};

class FakePushEngine : public IPushEngine {
public:
    std::string getUrl() const override { return "rtmp://127.0.0.1/live/fwd"; }
    bool isConnected() const override { return false; }
};

class TransferJobStreamTest : public testing::Test {
protected:
    TransferJobStreamTest() {
        pullTimings_.noEngineWaitMs = 50;
        pullTimings_.connectRetryMs = 50;
    }
    void SetUp() override {
        previous_ = streamServices();
        StreamServices services = previous_;
        engines_.port = standIn_.commandPort();
        services.transferEngines = &engines_;
        installStreamServices(services);
    }
    void TearDown() override { installStreamServices(previous_); }

    std::unique_ptr<PullBroadcastStream> pulled() {
        auto stream = std::make_unique<PullBroadcastStream>();
        stream->setApp("live");
        stream->setName("cam");
        stream->m_pullUrl = "rtsp://user:secret@camera/stream";
        stream->m_pullRequestJson = "{\"url\":\"rtsp://camera/stream\"}\n";
        stream->setTimings(fastTimings());
        stream->setPullTimings(pullTimings_);
        return stream;
    }

    static std::vector<int32_t> videoTimes(RecordingConsumer& consumer) {
        std::vector<int32_t> times;
        for (const Received& item : consumer.received()) {
            if (item.className == "VideoMessage") times.push_back(item.timestamp);
        }
        return times;
    }

    PullBroadcastStream::PullTimings pullTimings_;
    StreamServices previous_;
    StandInEngines engines_;
    TransferJobsStandIn standIn_;
};

// The records a camera's first second might bring, with a type the streams do not know among them.
std::string cameraRecords() {
    std::string bytes;
    bytes += TransferJobsStandIn::encode(5000, 1, {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F});
    bytes += TransferJobsStandIn::encode(5000, 1, {0x17, 0x01, 0x00, 0x00, 0x00, 0xAA});
    bytes += TransferJobsStandIn::encode(4990, 1, {0x27, 0x01, 0x00, 0x00, 0x00, 0xBB});
    bytes += TransferJobsStandIn::encode(5020, 2, {0x01, 0x02, 0x03});
    bytes += TransferJobsStandIn::encode(5040, 1, {0x27, 0x01, 0x00, 0x00, 0x00, 0xCC});
    return bytes;
}

// Lines of the log that contain the text.
size_t linesWith(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

TEST_F(TransferJobStreamTest, APulledStreamPublishesTheRecordsFromZeroAndANewConnectionGoesOnWithoutGoingBack) {
    testsupport::LogCapture log;
    standIn_.setPullBytes(cameraRecords());
    pullTimings_.ioTimeoutMs = 120000;  // a close that waited for the read time-out would wait two minutes
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->start();
    stream->start();  // a second start makes no second pull

    ASSERT_TRUE(eventually([&] { return videoTimes(player).size() >= 4; }));
    EXPECT_EQ(videoTimes(player), (std::vector<int32_t>{0, 0, 0, 40})) << "type 2 is skipped, 4990 stays at 0";
    EXPECT_EQ(standIn_.jobCount("PullStream"), 1);
    EXPECT_EQ(standIn_.lastJobBody("PullStream"), "{\"url\":\"rtsp://camera/stream\"}\n");

    // The job's connection ends, without a word of why: the next connection counts from 0 again.
    standIn_.dropConnections();
    ASSERT_TRUE(eventually([&] { return videoTimes(player).size() >= 8; }));
    EXPECT_EQ(standIn_.jobCount("PullStream"), 2);
    const std::vector<int32_t> times = videoTimes(player);
    EXPECT_EQ(std::vector<int32_t>(times.begin() + 4, times.end()), (std::vector<int32_t>{40, 40, 40, 80}));

    // A connection that brought media and ended is no source that never came; without a word from the
    // transfer program, its source is not blamed.
    EXPECT_TRUE(log.contains("pull of live/cam from rtsp://camera/stream fails: read timestamp error (the transfer "
                             "program ended the job without a reason; logs/zelkrelay.log may say why);"))
        << log.text();
    EXPECT_FALSE(log.contains("before any media came")) << log.text();

    // Close ends the connection at once, not after the read time-out.
    stream->close();
    ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }));
    stream->unsubscribe(&player);
    stream.reset();
    // Said once, when it closes: neither a second close nor the stream's deletion says it again.
    EXPECT_EQ(linesWith(log.text(), "pulled stream live/cam closed: its pull from rtsp://camera/stream stops"), 1u)
        << log.text();
}

TEST_F(TransferJobStreamTest, ARecordWithARefusedLengthEndsTheConnectionAndARefusedJobIsNotRetriedInABusyLoop) {
    testsupport::LogCapture log;
    // A record claiming 4 GB - 1 bytes: the length reads as negative and is refused.
    standIn_.setPullBytes(TransferJobsStandIn::encode(0, 1, {}).substr(0, 5) + std::string(4, '\xFF'));
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    PullBroadcastStream::PullTimings timings;
    timings.connectRetryMs = 300;
    stream->setPullTimings(timings);
    stream->start();
    ASSERT_TRUE(eventually([&] { return log.contains("read data length error"); }));
    const int attempts = standIn_.jobCount("PullStream");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(standIn_.jobCount("PullStream") - attempts, 4) << "one attempt per pause, not a connection storm";
    EXPECT_FALSE(stream->isClosed());
    stream->close();
}

TEST_F(TransferJobStreamTest, ASourceThatStaysDownIsLoggedOnceAndItsRecoveryWithTheCount) {
    testsupport::LogCapture log;
    // The transfer program cannot open the source: every job ends before its first record.
    standIn_.setPullBytes(TransferJobsStandIn::encode(0, 1, {}).substr(0, 5) + std::string(4, '\xFF'));
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->start();
    ASSERT_TRUE(eventually([&] { return standIn_.jobCount("PullStream") >= 5; }));
    EXPECT_EQ(linesWith(log.text(), "pull of live/cam from rtsp://camera/stream fails"), 1u) << log.text();
    EXPECT_TRUE(log.contains("fails: no media and no reason came from the transfer program (read data length "
                             "error; logs/zelkrelay.log may say why); tried again every 50 ms until it works"))
        << log.text();
    EXPECT_EQ(linesWith(log.text(), "ERROR"), 1u) << "one error line for the whole run of failures";
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << "no user-info in the log";

    standIn_.setPullBytes(cameraRecords());
    ASSERT_TRUE(eventually([&] { return log.contains("works again after"); }));
    EXPECT_EQ(linesWith(log.text(), "works again after"), 1u);
    stream->close();
    stream->unsubscribe(&player);
}

// The transfer program could not open the source: its job's record says why. The attempt ends with
// that record, however long the job's connection would stay open; the log names the source without its
// password and gives the reason with what happens next; and each attempt tells the waiting players.
TEST_F(TransferJobStreamTest, AJobWhoseSourceCannotBeOpenedEndsTheAttemptAtItsRecordWithTheReason) {
    testsupport::LogCapture log;
    const std::string reason = "host name not found";
    standIn_.setPullBytes(TransferJobsStandIn::encode(0, kMediaFrameSourceFailed, Bytes(reason.begin(), reason.end())));
    pullTimings_.ioTimeoutMs = 120000;  // an attempt that waited for the read time-out would wait two minutes
    std::atomic<int> told{0};
    std::unique_ptr<PullFailureNotices::Listening> waiting =
        PullFailureNotices::getInstance().listen("live/cam", "RTMP", [&told] { ++told; });
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    stream->start();
    ASSERT_TRUE(eventually([&] { return standIn_.jobCount("PullStream") >= 3; })) << log.text();
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(linesWith(log.text(), "ERROR pull of live/cam from rtsp://camera/stream fails: host name not found; "
                                    "tried again every 50 ms until it works\n"),
              1u)
        << log.text();
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_FALSE(stream->isClosed());
    stream->close();
    ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }));
}

// The transfer program stops while it pulls (a signal; its watchdog starts it again a moment later): the
// job's last record says so before the connection ends, and the outage's ERROR keeps the read's words with
// that reason, the transfer program's doing. While it has not come back, the connections it refuses are no
// failure of their own (no WARN for each); once it is back, the channel's line says it is pulled again.
TEST_F(TransferJobStreamTest, ATransferProgramThatStopsSaysSoAndItsReturnIsTheOutagesOnlyOtherLine) {
    testsupport::LogCapture log;
    const std::string reason = "the transfer program stops: SIGTERM";
    auto stopping = std::make_unique<TransferJobsStandIn>();
    const Bytes words(reason.begin(), reason.end());
    stopping->setPullBytes(cameraRecords() + TransferJobsStandIn::encode(0, kMediaFrameProgramStops, words));
    engines_.port = stopping->commandPort();
    pullTimings_.ioTimeoutMs = 120000;  // the end is the connection's close, not a read time-out
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->start();
    ASSERT_TRUE(eventually([&] { return videoTimes(player).size() >= 4; }));
    EXPECT_FALSE(log.contains("fails")) << "the stop record alone ends nothing";

    // It ends: its command port refuses connections, then its jobs' connections close. Its registration
    // is still listed.
    stopping->refuseConnections();
    stopping->dropConnections();
    ASSERT_TRUE(eventually([&] { return linesWith(log.text(), "has not come back yet") >= 3; })) << log.text();
    EXPECT_EQ(linesWith(log.text(), "ERROR pull of live/cam from rtsp://camera/stream fails: read timestamp error "
                                    "(the transfer program stops: SIGTERM); tried again every 50 ms until it works\n"),
              1u)
        << log.text();
    EXPECT_EQ(pulledchannelfailures::refused("live/cam", "RTMP"),
              "its transfer program fails: read timestamp error (the transfer program stops: SIGTERM)");

    engines_.port = standIn_.commandPort();  // it is back, registered anew
    standIn_.setPullBytes(cameraRecords());
    ASSERT_TRUE(eventually([&] { return videoTimes(player).size() >= 8; })) << log.text();
    EXPECT_TRUE(eventually([&] {
        return log.contains("pull of live/cam from rtsp://camera/stream works again after 1 failed attempts");
    })) << log.text();
    EXPECT_EQ(linesWith(log.text(), "WARN"), 0u) << log.text();
    EXPECT_EQ(linesWith(log.text(), "ERROR"), 1u) << log.text();
    stream->close();
    stream->unsubscribe(&player);
}

// A lazy pull with autoClosePull whose attempt fails while it has no player (those waiting are told
// not found) closes at once, and says what happens next; with a player it goes on trying.
TEST_F(TransferJobStreamTest, ALazyPullWithoutAPlayerClosesAtItsFailedAttemptAndSaysWhatHappensNext) {
    testsupport::LogCapture log;
    const std::string reason = "connection refused";
    standIn_.setPullBytes(TransferJobsStandIn::encode(0, kMediaFrameSourceFailed, Bytes(reason.begin(), reason.end())));
    for (bool withPlayer : {false, true}) {
        SCOPED_TRACE(withPlayer ? "a player" : "no player");
        const std::string name = withPlayer ? "watched" : "unwatched";
        const int jobsBefore = standIn_.jobCount("PullStream");
        std::unique_ptr<PullBroadcastStream> stream = pulled();
        stream->setName(name);
        stream->m_lazy = true;
        stream->m_autoClose = true;
        RecordingConsumer player;
        if (withPlayer) stream->subscribe(&player);
        stream->playerWaits();
        stream->start();
        const std::string failed = "ERROR pull of live/" + name + " from rtsp://camera/stream fails: connection refused; ";
        if (withPlayer) {
            ASSERT_TRUE(eventually([&] { return standIn_.jobCount("PullStream") >= jobsBefore + 3; }));
            EXPECT_FALSE(stream->isClosed());
            EXPECT_EQ(linesWith(log.text(), failed + "tried again every 50 ms until it works\n"), 1u) << log.text();
            stream->close();
            stream->unsubscribe(&player);
        } else {
            ASSERT_TRUE(eventually([&] { return stream->isClosed(); }));
            EXPECT_EQ(standIn_.jobCount("PullStream"), jobsBefore + 1);
            EXPECT_EQ(linesWith(log.text(), failed + "players are answered not found until a pull brings media, each "
                                                     "new player starting one\n"),
                      1u)
                << log.text();
            // The waiting player is answered and leaves: no second line says that the pull closes.
            stream->playerStopsWaiting();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(log.contains("has no player left: it closes")) << log.text();
        }
        ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }));
    }
}

// A lazy channel whose camera stays down: each player's request is an attempt of a new stream, and the
// run of failures is counted by channel. One ERROR when it begins, nothing at info level for the
// attempts that follow, one line a minute with the attempts and the players refused by protocol, and
// one when media come again.
TEST_F(TransferJobStreamTest, ADeadLazyCameraIsOneErrorThenALineAMinuteWithItsCountsAndOneWhenItAnswers) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    const std::string reason = "host name not found";
    standIn_.setPullBytes(TransferJobsStandIn::encode(0, kMediaFrameSourceFailed, Bytes(reason.begin(), reason.end())));
    std::atomic<int> told{0};
    const auto attempt = [&] {
        // An HTTP-FLV request is refused at once, for want of media, and counted once the outage has begun.
        (void)pulledchannelfailures::refused("live/deadcam", "HTTP-FLV");
        // Players wait for the channel, as an RTMP play and a DESCRIBE do, and start a new pull.
        std::unique_ptr<PullFailureNotices::Listening> rtmp =
            PullFailureNotices::getInstance().listen("live/deadcam", "RTMP", [&told] { ++told; });
        std::unique_ptr<PullFailureNotices::Listening> rtsp =
            PullFailureNotices::getInstance().listen("live/deadcam", "RTSP", [&told] { ++told; });
        std::unique_ptr<PullBroadcastStream> stream = pulled();
        stream->setName("deadcam");
        stream->m_lazy = true;
        stream->m_autoClose = true;
        stream->start();
        ASSERT_TRUE(eventually([&] { return stream->isClosed(); })) << log.text();
    };
    for (int i = 0; i < 3; ++i) attempt();
    clock.advanceMs(59999);
    attempt();
    clock.advanceMs(1);
    attempt();
    attempt();
    EXPECT_EQ(told.load(), 12);
    const std::string error = "ERROR pull of live/deadcam from rtsp://camera/stream fails: host name not found; "
                              "players are answered not found until a pull brings media, each new player starting "
                              "one\n";
    EXPECT_EQ(linesWith(log.text(), error), 1u) << log.text();
    EXPECT_EQ(linesWith(log.text(), "WARN pull of live/deadcam from rtsp://camera/stream still fails after 5 attempts, "
                                    "players refused meanwhile: 14 (HTTP-FLV 4, RTMP 5, RTSP 5); host name not "
                                    "found\n"),
              1u)
        << log.text();
    EXPECT_EQ(linesWith(log.text(), "still fails"), 1u) << "one line a minute";
    EXPECT_EQ(linesWith(log.text(), "INFO pulling live/deadcam"), 1u) << "the first attempt only";
    EXPECT_EQ(linesWith(log.text(), "INFO pulled stream live/deadcam"), 0u) << log.text();

    // The camera answers: the next player's pull brings media, and the run ends with its count.
    standIn_.setPullBytes(cameraRecords());
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    stream->setName("deadcam");
    stream->m_lazy = true;
    stream->m_autoClose = true;
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->start();
    ASSERT_TRUE(eventually([&] { return log.contains("works again"); })) << log.text();
    EXPECT_EQ(linesWith(log.text(), "INFO pull of live/deadcam from rtsp://camera/stream works again after 6 failed "
                                    "attempts\n"),
              1u)
        << log.text();
    stream->close();
    stream->unsubscribe(&player);
}

// A web page that asks for an HTTP-FLV or HTTP-TS stream of a channel whose pull fails, again and again:
// the refusals' lines say the outage's reason for the first three, then one a minute, and at once when the
// reason is new; the outage's own minute line counts them all. Without an outage each refusal has its line.
TEST(PulledChannelFailuresTest, TheRefusalsOfAnOutageAreLoggedThreeTimesThenOnceAMinuteOrAtANewReason) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    const std::string channel = "live/pagecam";
    const auto refuseTenTimes = [&] {
        for (int i = 0; i < 10; ++i) {
            pulledchannelfailures::logRefusal(channel, i % 2 == 0 ? "HTTP-FLV" : "HTTP-TS", "the channel has no media yet");
            clock.advanceMs(1000);
        }
    };
    // The INFO lines of the refusals for `why`.
    const auto said = [&](const std::string& why) {
        return linesWith(log.text(), "INFO HTTP-FLV play of live/pagecam refused: " + why + "\n") +
               linesWith(log.text(), "INFO HTTP-TS play of live/pagecam refused: " + why + "\n");
    };
    refuseTenTimes();
    EXPECT_EQ(said("the channel has no media yet"), 10u) << "no outage: every refusal is said";

    pulledchannelfailures::failed(channel, "rtsp://camera/stream", "connection refused",
                                  pulledchannelfailures::Side::kCamera, {}, "tried again every 1000 ms until it works");
    refuseTenTimes();
    EXPECT_EQ(said("its pull fails: connection refused"), 3u) << log.text();
    clock.advanceMs(60000);
    refuseTenTimes();
    EXPECT_EQ(said("its pull fails: connection refused"), 4u) << "one more after a minute\n" << log.text();

    pulledchannelfailures::failed(channel, "rtsp://camera/stream", "the source ended its session",
                                  pulledchannelfailures::Side::kCamera, {}, "");
    refuseTenTimes();
    EXPECT_EQ(said("its pull fails: the source ended its session"), 1u) << "a new reason, said at once\n" << log.text();
    clock.advanceMs(60000);
    pulledchannelfailures::failed(channel, "rtsp://camera/stream", "connection refused",
                                  pulledchannelfailures::Side::kCamera, {}, "");
    EXPECT_TRUE(log.contains("still fails after 3 attempts, players refused meanwhile: 30 (HTTP-FLV 15, HTTP-TS 15)"))
        << "every refusal counted\n" << log.text();
    pulledchannelfailures::works(channel, "rtsp://camera/stream");
}

// A camera whose outage changes its face: it refuses, its name stops resolving, it answers and drops the
// session, it falls silent, it refuses again. Each reason new to the outage gets one line, and a player
// refused for want of media meanwhile is told the reason of then.
TEST_F(TransferJobStreamTest, AnOutageSaysEachNewReasonOnceAndItsRefusalsSayTheReasonOfThen) {
    testsupport::LogCapture log;
    pullTimings_.ioTimeoutMs = 300;
    const auto failure = [](const std::string& reason) {
        return TransferJobsStandIn::encode(0, kMediaFrameSourceFailed, Bytes(reason.begin(), reason.end()));
    };
    // The transfer program opened the source and sent its codec header before the session dropped.
    const std::string header = TransferJobsStandIn::encode(0, 1, {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F});
    struct Phase {
        const char* what;
        std::string bytes;
        std::string reason;
        const char* line;  // the line the reason gets, if any
    };
    const std::vector<Phase> phases = {
        {"refused", failure("connection refused"), "connection refused", "ERROR"},
        {"unknown host", failure("host name not found"), "host name not found", "WARN"},
        {"drops after answering", header + failure("the source ended its session"), "the source ended its session",
         "WARN"},
        {"silent", "", "read timestamp error (its source sent no media within 300 ms)", "WARN"},
        {"refused again", failure("connection refused"), "connection refused", nullptr}};
    EXPECT_EQ(pulledchannelfailures::refused("live/cam", "HTTP-FLV"), std::nullopt) << "no outage: no media yet";
    standIn_.setPullBytes(phases.front().bytes);
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->start();
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        standIn_.setPullBytes(phase.bytes);
        const int jobs = standIn_.jobCount("PullStream");
        // Past the attempt under way at the change: the last one surely had the new reason.
        ASSERT_TRUE(eventually([&] { return standIn_.jobCount("PullStream") >= jobs + 3; })) << log.text();
        EXPECT_EQ(pulledchannelfailures::refused("live/cam", "HTTP-FLV"), "its pull fails: " + phase.reason);
        if (phase.line == nullptr) continue;
        const std::string said = std::string(phase.line) + " pull of live/cam from rtsp://camera/stream " +
                                 (phase.line == std::string("ERROR") ? "fails: " : "now fails otherwise: ") +
                                 phase.reason;
        EXPECT_EQ(linesWith(log.text(), said), 1u) << log.text();
    }
    EXPECT_EQ(linesWith(log.text(), "now fails otherwise"), 3u) << "a reason had before is not said again";
    EXPECT_EQ(linesWith(log.text(), "ERROR"), 1u) << log.text();
    stream->close();
    stream->unsubscribe(&player);
}

// Each failed attempt of the pull tells the players then waiting for the channel's first media, once
// each, so that they answer not-found without waiting for media that do not come.
TEST_F(TransferJobStreamTest, EachFailedAttemptTellsThePlayersWaitingForTheChannelThen) {
    std::atomic<int> told{0};
    std::atomic<int> toldOther{0};
    PullFailureNotices& notices = PullFailureNotices::getInstance();
    std::unique_ptr<PullFailureNotices::Listening> first = notices.listen("live/cam", "RTMP", [&told] { ++told; });
    std::unique_ptr<PullFailureNotices::Listening> other =
        notices.listen("live/other", "RTMP", [&toldOther] { ++toldOther; });
    // The transfer program cannot open the source: every job ends before its first record.
    standIn_.setPullBytes(TransferJobsStandIn::encode(0, 1, {}).substr(0, 5) + std::string(4, '\xFF'));
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    stream->start();
    ASSERT_TRUE(eventually([&] { return told.load() == 1; }));
    std::unique_ptr<PullFailureNotices::Listening> second = notices.listen("live/cam", "RTMP", [&told] { ++told; });
    ASSERT_TRUE(eventually([&] { return told.load() == 2; })) << "a player that came later hears the next attempt";
    stream->close();
    EXPECT_EQ(told.load(), 2) << "each is told once";
    EXPECT_EQ(toldOther.load(), 0);
    other.reset();
    EXPECT_EQ(notices.listeners(), 0u);
}

TEST_F(TransferJobStreamTest, PlayersThatComeAndGoTogetherNeverKeepALazyPullOpenAfterTheLastOneLeft) {
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<PullBroadcastStream> stream = pulled();
        stream->m_lazy = true;
        stream->m_autoClose = true;
        stream->start();
        RecordingConsumer first;
        RecordingConsumer second;
        stream->subscribe(&first);
        std::thread other([&] {
            for (int i = 0; i < 30; ++i) {
                stream->subscribe(&second);
                ClientBroadcastStream::leaveAnyStream(&second);
            }
        });
        for (int i = 0; i < 30; ++i) {
            ClientBroadcastStream::leaveAnyStream(&first);
            stream->subscribe(&first);
        }
        other.join();
        ClientBroadcastStream::leaveAnyStream(&first);
        ASSERT_TRUE(eventually([&] { return stream->isClosed(); })) << "round " << round;
    }
}

TEST_F(TransferJobStreamTest, WithoutATransferProgramThePullWaitsAndSaysSo) {
    testsupport::LogCapture log;
    engines_.port = 0;
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    stream->start();
    ASSERT_TRUE(eventually([&] {
        return log.contains("INFO pull of live/cam waits until a transfer program (zelkrelay) registers; looked for every");
    }));
    EXPECT_FALSE(stream->isClosed());
    engines_.port = standIn_.commandPort();
    ASSERT_TRUE(eventually([&] { return standIn_.jobCount("PullStream") == 1; }));
    stream->close();
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << "the source's password is never logged";
    // Waiting for the transfer program is no failure of the pull, and it is said once, not at every look.
    EXPECT_EQ(linesWith(log.text(), "waits until a transfer program"), 1u) << log.text();
    EXPECT_FALSE(log.contains("pull of live/cam from rtsp://camera/stream fails")) << log.text();
}

TEST_F(TransferJobStreamTest, ALazyStreamWithAutoCloseEndsWithItsLastPlayerWhilePushEnginesDoNotCount) {
    testsupport::LogCapture log;
    standIn_.setPullBytes(cameraRecords());
    for (bool autoClose : {false, true}) {
        std::unique_ptr<PullBroadcastStream> stream = pulled();
        stream->m_lazy = true;
        stream->m_autoClose = autoClose;
        stream->start();
        RecordingConsumer player;
        // The stream hands its push engines to deferred deletion when it closes.
        auto* engine = new FakePushEngine();
        stream->subscribe(engine);
        stream->subscribe(&player);
        ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 1; }));
        ClientBroadcastStream::leaveAnyStream(&player);
        if (autoClose) {
            ASSERT_TRUE(eventually([&] { return stream->isClosed(); }));
            EXPECT_TRUE(log.contains("pulled stream live/cam has no player left: it closes (autoClosePull)"));
            ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; })) << "the transfer program sees it go";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(stream->isClosed());
            stream->close();
            ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }));
        }
    }
}

// A player still waiting for the first frames is subscribed to nothing, yet it is one of the players:
// the last subscribed one leaving does not close the pull under it, and its own leaving does.
TEST_F(TransferJobStreamTest, APlayerWaitingForTheFirstFrameKeepsALazyPullAndItsLeavingClosesIt) {
    standIn_.setPullBytes(cameraRecords());
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    stream->m_lazy = true;
    stream->m_autoClose = true;
    stream->start();
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->playerWaits();
    ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 1; }));
    ClientBroadcastStream::leaveAnyStream(&player);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stream->isClosed());
    stream->playerStopsWaiting();
    ASSERT_TRUE(eventually([&] { return stream->isClosed(); }));
    ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }));
}

// A lazy pull with autoClosePull that no player joins or waits on, whatever started it, closes once the
// wait for the first media has passed, though its media come; a pull that is not lazy, or not
// autoClosePull, stays, and a waiting player keeps it until it stops waiting.
TEST_F(TransferJobStreamTest, ALazyPullThatNoPlayerJoinsClosesOnceTheWaitForMediaHasPassed) {
    testsupport::LogCapture log;
    standIn_.setPullBytes(cameraRecords());
    pullTimings_.mediaWaitMs = 300;
    struct Case {
        const char* what;
        bool lazy;
        bool autoClose;
        bool waits;
    };
    for (const Case& c : {Case{"lazy, no player", true, true, false}, Case{"not lazy", false, true, false},
                          Case{"lazy without autoClosePull", true, false, false}, Case{"a player waits", true, true, true}}) {
        SCOPED_TRACE(c.what);
        const bool closes = c.lazy && c.autoClose && !c.waits;
        std::unique_ptr<PullBroadcastStream> stream = pulled();
        stream->m_lazy = c.lazy;
        stream->m_autoClose = c.autoClose;
        if (c.waits) stream->playerWaits();
        stream->start();
        if (closes) {
            ASSERT_TRUE(eventually([&] { return stream->isClosed(); }));
            EXPECT_EQ(linesWith(log.text(), "INFO pulled stream live/cam has had no player for 300 ms: it closes "
                                            "(autoClosePull), and the next player starts its pull again\n"),
                      1u)
                << log.text();
        } else {
            // Well past the wait, with media coming all along.
            ASSERT_TRUE(eventually([&] { return stream->hasData(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * pullTimings_.mediaWaitMs));
            EXPECT_FALSE(stream->isClosed());
            if (c.waits) {
                stream->playerStopsWaiting();
                ASSERT_TRUE(eventually([&] { return stream->isClosed(); }));
            }
            stream->close();
        }
        ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 0; }));
    }
    EXPECT_EQ(linesWith(log.text(), "has had no player for"), 1u) << log.text();
}

// A job that brought media and then sends nothing is ended after the read time-out and asked again, and
// the player gets the new job's media.
TEST_F(TransferJobStreamTest, AJobThatFallsSilentIsStartedAgain) {
    testsupport::LogCapture log;
    standIn_.setPullBytes(cameraRecords());
    pullTimings_.ioTimeoutMs = 300;
    std::unique_ptr<PullBroadcastStream> stream = pulled();
    RecordingConsumer player;
    stream->subscribe(&player);
    stream->start();
    ASSERT_TRUE(eventually([&] { return videoTimes(player).size() >= 8; })) << log.text();
    EXPECT_GE(standIn_.jobCount("PullStream"), 2);
    stream->close();
    stream->unsubscribe(&player);
}

// A job that sends nothing for the read time-out, while the transfer program that runs it stays registered,
// is its source's silence, named as such: a source that stopped after its media (a publisher that
// stopped), or one that never sent any; only a transfer program whose registration has lapsed meanwhile
// is blamed, and the players refused then are told so.
TEST_F(TransferJobStreamTest, ASilentJobBlamesItsSourceUnlessTheTransferProgramIsNoLongerRegistered) {
    pullTimings_.ioTimeoutMs = 300;
    struct Case {
        const char* what;
        std::string bytes;
        bool lapses;
        std::string reason;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"stopped after media", cameraRecords(), false,
         "read timestamp error (its source stopped sending 300 ms ago: its publisher has stopped, or the camera has "
         "fallen silent)",
         "its pull fails: "},
        {"never sent media", "", false, "read timestamp error (its source sent no media within 300 ms)",
         "its pull fails: "},
        {"registration lapsed", "", true,
         "read timestamp error (the transfer program sent nothing for 300 ms and is no longer registered)",
         "its transfer program fails: "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        engines_.port = standIn_.commandPort();
        standIn_.setPullBytes(c.bytes);
        const int jobs = standIn_.jobCount("PullStream");
        std::unique_ptr<PullBroadcastStream> stream = pulled();
        stream->setName(std::string("silent") + std::to_string(&c - cases.data()));
        stream->start();
        ASSERT_TRUE(eventually([&] { return standIn_.jobCount("PullStream") > jobs; })) << log.text();
        if (c.lapses) engines_.port = 0;
        const std::string failed = "pull of " + stream->getKey() + " from rtsp://camera/stream fails: " + c.reason;
        ASSERT_TRUE(eventually([&] { return log.contains(failed); })) << log.text();
        EXPECT_EQ(pulledchannelfailures::refused(stream->getKey(), "HTTP-FLV"), c.refusal + c.reason);
        EXPECT_FALSE(log.contains("the transfer program sent nothing") && !c.lapses) << log.text();
        stream->close();
    }
    engines_.port = standIn_.commandPort();
}

class OutputStreamTest : public TransferJobStreamTest {
protected:
    OutputStreamTest() { outputTimings.connectPassMs = 20; }
    std::unique_ptr<OutputBroadcastStream> output() {
        auto stream = std::make_unique<OutputBroadcastStream>("{\"name\":\"small\"}\n");
        stream->setApp("live");
        stream->setName("ch/small");
        stream->setTimings(fastTimings());
        stream->setOutputTimings(outputTimings);
        stream->start();
        return stream;
    }

    OutputBroadcastStream::OutputTimings outputTimings;
};

TEST_F(OutputStreamTest, TheStoredConfigurationGoesFirstAndWhatComesBackIsPublished) {
    engines_.port = 0;  // no transfer program yet
    std::unique_ptr<OutputBroadcastStream> stream = output();
    RecordingConsumer player;
    stream->subscribe(&player);
    const Bytes config = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F};
    EXPECT_TRUE(stream->wantsVideoConfiguration());
    stream->pushMessage(videoMessage(config, 100).get());
    EXPECT_FALSE(stream->wantsVideoConfiguration());
    // Nothing goes before the connection is there; then frames flow.
    engines_.port = standIn_.commandPort();
    ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 1; }));
    ASSERT_TRUE(eventually([&] {
        stream->pushMessage(videoMessage({0x27, 0x01, 0x00, 0x00, 0x00, 0x01}, 140).get());
        // MP3 audio: no AAC configuration is ever stored, so no audio is sent.
        stream->pushMessage(audioMessage({0x2F, 0x01, 0x02}, 141).get());
        return standIn_.echoedRecords() >= 3;
    }));
    std::vector<TransferJobsStandIn::Record> records = standIn_.receivedRecords();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].body, config) << "the first video record is the stored configuration";
    EXPECT_EQ(records[0].timestamp, 140u) << "stamped with the frame that caused it";
    for (const auto& record : records) EXPECT_EQ(record.type, 1) << "no audio without its configuration";
    EXPECT_EQ(standIn_.lastJobBody("StreamTransfer"), "{\"name\":\"small\"}\n");
    ASSERT_TRUE(eventually([&] { return player.count() >= 3; }));

    // A new connection begins with the configuration again.
    standIn_.dropConnections();
    ASSERT_TRUE(eventually([&] { return standIn_.jobCount("StreamTransfer") == 2 && standIn_.openConnections() == 1; }));
    const size_t before = standIn_.receivedRecords().size();
    ASSERT_TRUE(eventually([&] {
        stream->pushMessage(videoMessage({0x27, 0x01, 0x00, 0x00, 0x00, 0x02}, 180).get());
        return standIn_.receivedRecords().size() > before + 1;
    }));
    EXPECT_EQ(standIn_.receivedRecords()[before].body, config);
    stream->close();
    stream->unsubscribe(&player);
}

TEST_F(OutputStreamTest, ATransferProgramThatStopsReadingNeverHoldsUpTheSource) {
    standIn_.setStopReading(true);
    outputTimings.ioTimeoutMs = 120000;  // a push that waited on the socket would wait two minutes
    std::unique_ptr<OutputBroadcastStream> stream = output();
    stream->pushMessage(videoMessage({0x17, 0x00, 0x00, 0x00, 0x00, 0x01}, 0).get());
    ASSERT_TRUE(eventually([&] { return standIn_.openConnections() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Bytes frame(64 * 1024, 0x11);
    frame[0] = 0x27;
    // A push that waited for the reader would wait for good, or for the send time-out; copying 64 KiB on
    // a loaded machine does not come near ten seconds.
    std::chrono::steady_clock::duration longestPush{};
    for (int i = 0; i < 1000; ++i) {  // 64 MB, far more than the socket and the queue hold
        frame[0] = i % 50 == 0 ? 0x17 : 0x27;
        const auto start = std::chrono::steady_clock::now();
        stream->pushMessage(videoMessage(frame, i * 40).get());
        longestPush = std::max(longestPush, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(longestPush, std::chrono::seconds(10));
    EXPECT_GT(stream->droppedFrames(), 0);
    stream->close();
}

}  // namespace
