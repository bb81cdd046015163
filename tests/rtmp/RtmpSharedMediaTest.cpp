// Live media written once for many players (RtmpProtocolEncoder::writeSharedMedia): every player gets
// the bytes the per-player encoder would have given it, with its own rebased times, while the chunks of
// a message are encoded once and shared, except for a player whose times need the extended field.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "RtmpTestBytes.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/SharedBytes.h"
#include "rtmp/Header.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "tests/support/Eventually.h"
#include "tests/support/SocketPairSession.h"

using namespace rtmptest;

namespace {

class EncodingHandler : public IoHandler {
public:
    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession*) override {}
    void sessionClosed(IoSession*) override {}
    void messageReceived(IoSession*, BaseObject*) override {}
    void messageSent(IoSession*, BaseObject*) override {}
};

constexpr int kVideoChannel = 10;
constexpr int kAudioChannel = 11;
constexpr int kStreamId = 2;

// One player: a session on one end of a socket pair with its own codec state; the other end is read.
struct Player {
    Player(NioSocketAcceptor& acceptor, IoHandler& handler) {
        session = testsupport::openSocketPairSession(acceptor, 1, "192.0.2.9", 1935, peer);
        int bufferSize = 4 << 20;
        setsockopt(session->getSocket(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
        session->setHandler(&handler);
        session->setAttribute("protocol_context", &context);
        // As a connection consumer does first: everything after it is chunked at 1024 bytes.
        Header* header = new Header();
        header->channelId = 2;
        header->dataType = 1;
        session->write(new Packet(header, new ChunkSizeMessage(1024)));
    }
    ~Player() {
        session->removeAttribute("protocol_context");
        delete session;
        close(peer);
    }

    void write(PayloadMessage* message, int channel, int time) {
        Header header;
        header.channelId = channel;
        header.setTimer(time);
        header.streamId = kStreamId;
        header.dataType = message->getDataType();
        std::lock_guard<std::mutex> lock(context.writeMutex());
        RtmpProtocolEncoder::writeSharedMedia(session, &context, header, message->getData(),
                                              message->sharedEncodings());
    }

    Bytes received() {
        Bytes bytes;
        uint8_t chunk[65536];
        for (;;) {
            ssize_t count = read(peer, chunk, sizeof(chunk));
            if (count <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + count);
        }
        return bytes;
    }

    int peer = -1;
    IoSession* session = nullptr;
    RtmpContext context;
};

struct LiveMessage {
    std::unique_ptr<PayloadMessage> message;
    int channel;
    int time;  // the stream's own time
};

// Video of 3000 bytes (three chunks at 1024) every 40 ms and audio of 200 bytes between, with a
// repeated time (format 2 delta 0 after format 0, not format 3) and a message at the same time and
// length as the one before it on its channel (format 3).
std::vector<LiveMessage> liveMessages() {
    std::vector<LiveMessage> messages;
    for (int i = 0; i < 12; ++i) {
        Bytes video = filler(3000 - (i % 3 == 2 ? 0 : i), uint8_t(i));
        messages.push_back({std::make_unique<VideoMessage>(video.data(), int(video.size())), kVideoChannel, 1000 + 40 * i});
        Bytes audio = filler(200, uint8_t(100 + i));
        int audioTime = i == 3 ? 1000 + 40 * i : 1000 + 40 * i + 20;
        messages.push_back({std::make_unique<AudioMessage>(audio.data(), int(audio.size())), kAudioChannel, audioTime});
    }
    return messages;
}

Bytes payloadOf(PayloadMessage* message) { return bytesOf(message->getData()); }

}  // namespace

TEST(RtmpSharedMedia, PlayersWithDifferentStartsGetTheSamePayloadsWithTheirOwnTimes) {
    NioSocketAcceptor acceptor;  // not bound: sends go straight to the sockets
    RtmpProtocolEncoder encoder;
    EncodingHandler handler;
    handler.setEncoder(&encoder);
    Player first(acceptor, handler);
    Player late(acceptor, handler);
    const std::vector<LiveMessage> messages = liveMessages();

    // The first player's timeline starts at 0 with message 0; the late one joins at message 6 and its
    // timeline starts just below the 24-bit limit, so that its times soon need the extended field.
    constexpr size_t kLateStart = 6;
    constexpr int kLateBase = 0xFFFFF0;
    auto firstTime = [&](size_t i) { return messages[i].time - messages[0].time; };
    auto lateTime = [&](size_t i) { return kLateBase + messages[i].time - messages[kLateStart].time; };

    // The per-player encoding of the same messages, as before sharing: the bytes the players must get.
    RtmpContext firstReference;
    RtmpContext lateReference;
    Bytes firstExpected;
    Bytes lateExpected;
    auto encodeOwn = [](RtmpContext& context, BaseMessage* message, int channel, int time, Bytes& into) {
        Header* header = new Header();
        header->channelId = channel;
        header->setTimer(time);
        header->streamId = channel == 2 ? 0 : kStreamId;
        header->dataType = message->getDataType();
        Packet packet(header, message);
        std::unique_ptr<IoBuffer> out(RtmpProtocolEncoder::encodePacket(&context, &packet));
        append(into, bytesOf(out.get()));
    };
    for (RtmpContext* context : {&firstReference, &lateReference}) {
        encodeOwn(*context, new ChunkSizeMessage(1024), 2, 0, context == &firstReference ? firstExpected : lateExpected);
    }

    for (size_t i = 0; i < messages.size(); ++i) {
        PayloadMessage* message = messages[i].message.get();
        const Bytes payload = payloadOf(message);
        auto copy = [&]() -> BaseMessage* {
            if (message->getDataType() == 8) return new AudioMessage(payload.data(), int(payload.size()));
            return new VideoMessage(payload.data(), int(payload.size()));
        };
        first.write(message, messages[i].channel, firstTime(i));
        encodeOwn(firstReference, copy(), messages[i].channel, firstTime(i), firstExpected);
        if (i >= kLateStart) {
            late.write(message, messages[i].channel, lateTime(i));
            encodeOwn(lateReference, copy(), messages[i].channel, lateTime(i), lateExpected);
        }
        // The message was encoded once for the first player, and that encoding is what the late one
        // shares while its times fit the 24-bit field.
        EXPECT_NE(nullptr, message->sharedEncodings().find((uint64_t{'R'} << 56) | (uint64_t{1024} << 24) |
                                                            uint64_t(messages[i].channel)))
            << "message " << i;
    }
    const Bytes firstBytes = first.received();
    const Bytes lateBytes = late.received();
    EXPECT_EQ(firstExpected, firstBytes);
    EXPECT_EQ(lateExpected, lateBytes);

    // Read back as a player's decoder reads them: the same payloads, each player's own times, the late
    // player's past the 24-bit limit.
    for (Player* player : {&first, &late}) {
        const Bytes& bytes = player == &first ? firstBytes : lateBytes;
        Feed feed;
        ASSERT_TRUE(feed.push(bytes));
        size_t start = player == &first ? 0 : kLateStart;
        size_t index = start;
        for (const auto& packet : feed.packets) {
            if (packet->getHeader()->channelId == 2) continue;
            ASSERT_LT(index, messages.size());
            EXPECT_EQ(payloadOf(messages[index].message.get()), bytesOf(packet->getData())) << "message " << index;
            const uint32_t expected = uint32_t(player == &first ? firstTime(index) : lateTime(index));
            EXPECT_EQ(expected, uint32_t(packet->getHeader()->time())) << "message " << index;
            EXPECT_EQ(kStreamId, packet->getHeader()->streamId);
            ++index;
        }
        EXPECT_EQ(messages.size(), index);
    }
    EXPECT_GT(uint32_t(lateTime(messages.size() - 1)), 0xFFFFFFu);
}

TEST(RtmpSharedMedia, SharedBytesLeaveWithTheLastQueueThatHeldThem) {
    NioSocketAcceptor acceptor;
    int peer = -1;
    auto* session = testsupport::openSocketPairSession(acceptor, 1, "192.0.2.9", 1935, peer);
    ASSERT_NE(session, nullptr);
    SharedBytes* shared = SharedBytes::allocate(100);
    for (int i = 0; i < 100; ++i) shared->data()[i] = uint8_t(i);
    // Sent at once (no worker, no merging): the session's own head, then the slice.
    const uint8_t head[3] = {0xAA, 0xBB, 0xCC};
    session->enqueueShared(head, 3, shared, 10, 50);
    // A slice beyond the bytes and an oversized head are refused, and queue nothing.
    session->enqueueShared(head, 3, shared, 90, 20);
    uint8_t longHead[SendEntry::kMaxHead + 1] = {};
    session->enqueueShared(longHead, int(sizeof(longHead)), shared, 0, 10);
    // The peer's end does not block: what was sent is read as it comes.
    Bytes sent;
    ASSERT_TRUE(testsupport::eventually([&] {
        uint8_t chunk[64];
        const ssize_t count = ::read(peer, chunk, sizeof(chunk));
        if (count > 0) sent.insert(sent.end(), chunk, chunk + count);
        return sent.size() >= 53;
    }));
    ASSERT_EQ(53u, sent.size());
    EXPECT_EQ(Bytes({0xAA, 0xBB, 0xCC, 10, 11}), Bytes(sent.begin(), sent.begin() + 5));
    EXPECT_EQ(59, sent[52]);
    EXPECT_TRUE(testsupport::eventually([&] { return shared->references() == 1; }))
        << "sent whole: the queue gave its reference back";

    // Queued behind a full socket and then cut off: the queue's references go with it.
    int small = 4096;
    setsockopt(session->getSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    SharedBytes* big = SharedBytes::allocate(1 << 20);
    for (int i = 0; i < 5; ++i) session->enqueueShared(head, 3, big, 0, big->size());
    EXPECT_GT(big->references(), 1);
    EXPECT_GE(session->getQueuedBytes(), 3 * ((1 << 20) + 3));
    session->close();
    delete session;
    EXPECT_EQ(1, big->references());
    big->release();
    shared->release();
    close(peer);
}

namespace {

// Throws on the first message it gets, as a failing handler does.
class ThrowingHandler : public EncodingHandler {
public:
    void messageReceived(IoSession*, BaseObject*) override {
        ++calls;
        throw std::runtime_error("handler failed");
    }
    int calls = 0;
};

}  // namespace

// The decoded messages of one receive after the one whose handler threw are deleted, not leaked (the
// leak checker of the sanitizer build fails the run otherwise); the worker ends the session.
TEST(RtmpDecoderSession, MessagesAfterAThrowingHandlerAreNotLeaked) {
    NioSocketAcceptor acceptor;
    RtmpProtocolDecoder decoder;
    ThrowingHandler handler;
    handler.setDecoder(&decoder);
    int peer = -1;
    auto* session = testsupport::openSocketPairSession(acceptor, 1, "192.0.2.9", 1935, peer);
    ASSERT_NE(session, nullptr);
    session->setHandler(&handler);
    RtmpContext context;
    context.state = RtmpContext::kConnected;
    RtmpContext connection;  // any object stands in for the session's "rtmp.conn"
    session->setAttribute("protocol_context", &context);
    session->setAttribute("rtmp.conn", &connection);

    Bytes received;
    for (int i = 0; i < 3; ++i) {
        append(received, format0(4, uint32_t(i * 10), 3, 8, 1));
        append(received, Bytes{0xAF, 0x01, uint8_t(i)});
    }
    auto buffer = bufferOf(received);
    ProtocolDecoderOutput output(session, &handler);
    EXPECT_THROW(decoder.decode(session, buffer.get(), &output), std::runtime_error);
    EXPECT_EQ(1, handler.calls);

    if (BaseObject* kept = session->getAttribute("buffer")) {
        session->removeAttribute("buffer");
        delete kept;
    }
    session->removeAttribute("protocol_context");
    session->removeAttribute("rtmp.conn");
    delete session;
    close(peer);
}
