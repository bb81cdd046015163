// The HTTP-FLV play engine on sessions over socket pairs: each player gets its own tag headers (its own
// times) around tag bodies that are built once per message and shared, and starts at a key frame.
#include "outputs/flv/FlvOverHttpPlayEngine.h"

#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SharedBytes.h"
#include "server/stats/StatisticManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SocketPairSession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// One player: an engine writing to a session on one end of a socket pair; the test reads the other end.
struct Player {
    explicit Player(NioSocketAcceptor& acceptor) {
        session = testsupport::openSocketPairSession(acceptor, 1, "192.0.2.9", 8080, peer);
        ClientUserInfo record;
        record.appname = "live";
        record.livename = "hd";
        engine = std::make_unique<FlvOverHttpPlayEngine>(session, record, &statistics);
    }
    ~Player() {
        engine.reset();
        delete session;
        close(peer);
    }
    std::string received() {
        std::string bytes;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(peer, chunk, sizeof(chunk))) > 0) bytes.append(chunk, static_cast<size_t>(n));
        return bytes;
    }
    int peer = -1;
    StatisticManager statistics;  // the process-wide list would start its sweep thread
    IoSession* session = nullptr;
    std::unique_ptr<FlvOverHttpPlayEngine> engine;
};

std::unique_ptr<RTMPMessage> audio(int timestamp) {
    const std::string body = {char(0xAF), 1, 'a', 'a'};
    auto* message = new AudioMessage(body.data(), static_cast<int>(body.size()));
    message->setTimestamp(timestamp);
    auto envelope = std::make_unique<RTMPMessage>();
    envelope->setBody(message);
    return envelope;
}

std::unique_ptr<RTMPMessage> video(bool key, int timestamp, size_t size) {
    std::string body(size, 'v');
    body[0] = static_cast<char>(key ? 0x17 : 0x27);
    body[1] = 1;
    auto* message = new VideoMessage(body.data(), static_cast<int>(body.size()));
    message->setTimestamp(timestamp);
    auto envelope = std::make_unique<RTMPMessage>();
    envelope->setBody(message);
    return envelope;
}

// The tag the stream's message becomes for a player whose first tag was at `base`.
std::string tag(const RTMPMessage& message, uint32_t time) {
    const IoBuffer* payload = static_cast<PayloadMessage*>(message.getBody())->getData();
    const int size = payload->limit();
    std::string bytes = {9, char(size >> 16), char(size >> 8), char(size), char(time >> 16), char(time >> 8), char(time),
                         char(time >> 24), 0, 0, 0};
    bytes.append(reinterpret_cast<const char*>(payload->array()), static_cast<size_t>(size));
    const uint32_t previous = static_cast<uint32_t>(size + 11);
    bytes += {char(previous >> 24), char(previous >> 16), char(previous >> 8), char(previous)};
    return bytes;
}

// Stream time as a player sees it: the stream delivers one envelope to every consumer, and each
// consumer's rebasing is undone before the next one gets it.
void deliver(RTMPMessage& message, Player& player) {
    const int timestamp = message.getBody()->getTimestamp();
    player.engine->pushMessage(&message, 0);
    message.getBody()->setTimestamp(timestamp);
}

TEST(FlvOverHttpPlayEngine, PlayersShareEachTagBodyAndGetTheirOwnTimesFromTheirFirstKeyFrame) {
    NioSocketAcceptor acceptor;
    Player first(acceptor);
    Player late(acceptor);
    const std::unique_ptr<RTMPMessage> key = video(true, 5000, 3000);
    const std::unique_ptr<RTMPMessage> inter = video(false, 5040, 800);
    const std::unique_ptr<RTMPMessage> nextKey = video(true, 5080, 2500);

    deliver(*key, first);
    deliver(*inter, first);
    deliver(*inter, late);  // the late player joins at an inter frame: nothing until a key frame
    deliver(*nextKey, first);
    deliver(*nextKey, late);

    EXPECT_EQ(tag(*key, 0) + tag(*inter, 40) + tag(*nextKey, 80), first.received());
    EXPECT_EQ(tag(*nextKey, 0), late.received());
    auto* shared = static_cast<PayloadMessage*>(nextKey->getBody())->sharedEncodings().find(
        FlvOverHttpPlayEngine::kSharedFormKey);
    ASSERT_NE(nullptr, shared) << "the body of a message is built once and shared";
    EXPECT_EQ(2500 + 4, shared->size());
    EXPECT_EQ(1, shared->references()) << "the queues gave their references back once sent";
}

TEST(FlvOverHttpPlayEngine, TimesFrom2To24MillisecondsOnUseTheExtendedTimestampByte) {
    NioSocketAcceptor acceptor;
    Player player(acceptor);
    const std::unique_ptr<RTMPMessage> key = video(true, 100, 10);
    const std::unique_ptr<RTMPMessage> later = video(false, 100 + 0x1234567, 10);
    deliver(*key, player);
    deliver(*later, player);
    EXPECT_EQ(tag(*key, 0) + tag(*later, 0x1234567), player.received());
}

// A player that reads nothing for a while: from half of its byte limit (http_buffer_size) it gets no
// video, audio still, and it is not cut off.
TEST(FlvOverHttpPlayEngine, AQueuePastHalfTheByteLimitShedsVideoButNotAudio) {
    NioSocketAcceptor acceptor;
    acceptor.maxQueuedBytesSetting = "http_buffer_size";
    Player player(acceptor);
    // A buffer that fills the socket and stays in flight, so that what follows stays queued.
    ASSERT_NO_FATAL_FAILURE(testsupport::plug(*player.session));
    acceptor.maxQueuedBytes = 200000;
    testsupport::LogCapture log;
    deliver(*video(true, 0, 60000), player);
    deliver(*video(false, 40, 50000), player);
    const int queued = player.session->getQueuedBytes();
    ASSERT_GT(queued, 100000);
    deliver(*video(false, 80, 100), player);
    deliver(*video(true, 120, 100), player);
    EXPECT_EQ(queued, player.session->getQueuedBytes()) << "no video, not even a key frame";
    deliver(*audio(130), player);
    EXPECT_EQ(3, player.session->getQueuedBuffers()) << "the audio goes";
    EXPECT_FALSE(player.session->isClosed());
    EXPECT_TRUE(log.contains("INFO HTTP-FLV player 192.0.2.9 of live/hd falls behind: ")) << log.text();
    EXPECT_TRUE(log.contains("of a limit of 200000 (http_buffer_size)")) << log.text();
}

}  // namespace
