// The codec on a real session (one end of a socket pair): several threads writing at once, one of them
// changing the chunk size, must still deliver every message whole, because encoding and enqueueing of
// one session are serialised; and a decoding failure closes the session for good.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "RtmpTestBytes.h"
#include "common/MemoryBudget.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "rtmp/Header.h"
#include "netlib/ProtocolDecoder.h"
#include "platform/Clock.h"
#include "rtmp/RtmpInputBudget.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "tests/support/LogCapture.h"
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

Packet* packetOf(int channel, int time, int streamId, BaseMessage* message) {
    Header* header = new Header();
    header->channelId = channel;
    header->setTimer(time);
    header->streamId = streamId;
    header->dataType = message->getDataType();
    return new Packet(header, message);
}

Bytes bodyFor(int channel, int index) {
    return filler(150 + (index % 5) * 40, uint8_t(channel * 31 + index));
}

}  // namespace

TEST(RtmpWriteLock, ConcurrentWritersKeepMessagesWhole) {
    constexpr int kMessages = 150;
    const int channels[] = {5, 6, 7};
    NioSocketAcceptor acceptor;  // not bound: sends go straight to the socket
    RtmpProtocolEncoder encoder;
    EncodingHandler handler;
    handler.setEncoder(&encoder);
    int peer = -1;
    auto* session = testsupport::openSocketPairSession(acceptor, 1, "192.0.2.9", 1935, peer);
    ASSERT_NE(session, nullptr);
    int bufferSize = 8 << 20;
    setsockopt(session->getSocket(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    session->setHandler(&handler);
    RtmpContext context;
    session->setAttribute("protocol_context", &context);

    std::vector<std::thread> writers;
    for (int channel : channels) {
        writers.emplace_back([session, channel] {
            for (int i = 0; i < kMessages; ++i) {
                Bytes body = bodyFor(channel, i);
                session->write(packetOf(channel, i * 10, 1, new VideoMessage(body.data(), int(body.size()))));
            }
        });
    }
    writers.emplace_back([session] {
        for (int i = 0; i < kMessages; ++i) session->write(packetOf(2, 0, 0, new ChunkSizeMessage(i % 2 ? 64 : 4096)));
    });
    for (std::thread& writer : writers) writer.join();

    Feed feed;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t count = read(peer, chunk, sizeof(chunk));
        if (count <= 0) break;
        ASSERT_TRUE(feed.push(Bytes(chunk, chunk + count)));
    }
    int next[8] = {};
    for (const auto& packet : feed.packets) {
        int channel = packet->getHeader()->channelId;
        if (channel == 2) continue;
        int index = next[channel]++;
        ASSERT_EQ(bodyFor(channel, index), bytesOf(packet->getData())) << "channel " << channel << " message " << index;
        EXPECT_EQ(index * 10, packet->getHeader()->time());
    }
    for (int channel : channels) EXPECT_EQ(kMessages, next[channel]) << channel;

    session->removeAttribute("protocol_context");
    delete session;
    close(peer);
}

namespace {

class CollectingHandler : public EncodingHandler {
public:
    void messageReceived(IoSession*, BaseObject* message) override { received.push_back(message->getClassName()); }
    std::vector<std::string> received;
};

}  // namespace

TEST(RtmpDecoderSession, FailureClosesTheSessionAndLaterBytesAreIgnored) {
    NioSocketAcceptor acceptor;
    RtmpProtocolDecoder decoder;
    CollectingHandler handler;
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

    auto feed = [&](const Bytes& bytes) {
        auto received = bufferOf(bytes);
        ProtocolDecoderOutput output(session, &handler);
        decoder.decode(session, received.get(), &output);
    };
    Bytes good = format0(4, 0, 1, 8, 1);
    good.push_back(0xAF);
    feed(Bytes(good.begin(), good.begin() + 5));  // kept in the session's "buffer" until the rest comes
    EXPECT_TRUE(handler.received.empty());
    feed(Bytes(good.begin() + 5, good.end()));
    EXPECT_EQ(std::vector<std::string>{"Packet"}, handler.received);

    Bytes bad = format0(4, 0, 0x500001, 8, 1);
    append(good, bad);  // a good message before the bad one in the same read is not delivered
    feed(good);
    EXPECT_EQ(RtmpContext::kFailed, context.state);
    EXPECT_TRUE(session->isClosed());
    feed(format0(4, 0, 1, 8, 1));
    EXPECT_EQ(1u, handler.received.size());

    delete static_cast<IoBuffer*>(session->getAttribute("buffer"));
    for (const char* name : {"protocol_context", "rtmp.conn", "buffer"}) session->removeAttribute(name);
    delete session;
    close(peer);
}

namespace {

// A session of the RTMP decoder on one end of a socket pair, with a handler that records each packet's
// message type and, like a connection whose play waits for its answer, holds the session's input once
// it has a command.
struct HoldingSession {
    class Handler : public EncodingHandler {
    public:
        explicit Handler(RtmpContext& context) : m_context(context) {}
        void messageReceived(IoSession*, BaseObject* message) override {
            const int type = static_cast<Packet*>(message)->getHeader()->dataType;
            types.push_back(type);
            if (type == 20 && holdsAfterCommand) m_context.inputHeld.store(true);
        }
        std::vector<int> types;
        bool holdsAfterCommand = true;

    private:
        RtmpContext& m_context;
    };

    explicit HoldingSession(MemoryBudget* budget = nullptr, const std::string& address = "192.0.2.9")
        : handler(context) {
        handler.setDecoder(&decoder);
        session = testsupport::openSocketPairSession(acceptor, 1, address, 1935, peer);
        session->setHandler(&handler);
        context.state = RtmpContext::kConnected;
        if (budget != nullptr) context.budgetHolder = makeRtmpInputHolder(*budget, session);
        session->setAttribute("protocol_context", &context);
        session->setReadLimit(RtmpProtocolDecoder::kMaxHeldInput);
    }
    ~HoldingSession() {
        RtmpProtocolDecoder::endSession(&context);
        session->removeAttribute("protocol_context");
        delete session;
        close(peer);
    }
    void receive(const Bytes& bytes) {
        auto received = bufferOf(bytes);
        ProtocolDecoderOutput output(session, &handler);
        decoder.decode(session, received.get(), &output);
    }
    void release() {
        ProtocolDecoderOutput output(session, &handler);
        RtmpProtocolDecoder::releaseHeldInput(session, &output);
    }

    int peer = -1;
    NioSocketAcceptor acceptor;
    RtmpProtocolDecoder decoder;
    RtmpContext context;
    Handler handler;
    IoSession* session = nullptr;
};

// A command message (type 20) on chunk stream 3 with a body of `length` bytes.
Bytes command(int length) {
    Bytes bytes = format0(3, 0, length, 20, 0);
    append(bytes, Bytes(static_cast<size_t>(length), 0));
    return bytes;
}

// An acknowledgement (type 3) on chunk stream 2.
Bytes acknowledgement() {
    Bytes bytes = format0(2, 0, 4, 3, 0);
    append(bytes, u32(4096));
    return bytes;
}

constexpr int kChunk = 1000;

// The first chunk (kChunk bytes) of a video message declaring `size` bytes.
Bytes unfinishedVideo(int channel, int size) {
    Bytes bytes = format0(channel, 0, size, 9, 1);
    append(bytes, Bytes(kChunk, 0x27));
    return bytes;
}

// Receives the chunks after the first of such a message one at a time, as from a client that trickles
// them, so that the message's body doubles as they come.
void receiveRestOfVideo(HoldingSession& session, int channel, int size);

// The chunks after the first of such a message.
Bytes restOfVideo(int channel, int size) {
    Bytes bytes;
    for (int sent = kChunk; sent < size; sent += kChunk) {
        bytes.push_back(static_cast<uint8_t>(0xC0 | channel));
        append(bytes, Bytes(static_cast<size_t>(std::min(kChunk, size - sent)), 0x27));
    }
    return bytes;
}

void receiveRestOfVideo(HoldingSession& session, int channel, int size) {
    for (int sent = kChunk; sent < size; sent += kChunk) {
        Bytes chunk{static_cast<uint8_t>(0xC0 | channel)};
        append(chunk, Bytes(static_cast<size_t>(std::min(kChunk, size - sent)), 0x27));
        session.receive(chunk);
    }
}

}  // namespace

// What follows a command that makes the connection wait, in the same receive and in later ones, is kept
// as received bytes: counted as held, with the session's reads limited to the room left of the bound.
// Released, it is decoded in order, and a command among it may hold the input again.
TEST(RtmpDecoderSession, InputAfterACommandThatWaitsIsHeldAsBytesUntilReleased) {
    HoldingSession held;
    Bytes first = command(40);  // the play, say
    const Bytes after = acknowledgement();
    append(first, after);
    held.receive(first);
    EXPECT_EQ(std::vector<int>{20}, held.handler.types) << "nothing after the command is decoded";
    EXPECT_EQ(static_cast<int64_t>(after.size()), held.context.heldBytes);
    EXPECT_EQ(RtmpProtocolDecoder::kMaxHeldInput - static_cast<int>(after.size()), held.session->readLimit());

    Bytes more = acknowledgement();
    append(more, command(10));  // a second command that holds again
    append(more, acknowledgement());
    held.receive(more);
    EXPECT_EQ(std::vector<int>{20}, held.handler.types);
    EXPECT_EQ(static_cast<int64_t>(after.size() + more.size()), held.context.heldBytes);

    held.context.inputHeld.store(false);  // the answer
    held.release();
    EXPECT_EQ((std::vector<int>{20, 3, 3, 20}), held.handler.types) << "in order, up to the command that waits";
    EXPECT_EQ(static_cast<int64_t>(acknowledgement().size()), held.context.heldBytes);

    held.handler.holdsAfterCommand = false;
    held.context.inputHeld.store(false);
    held.release();
    EXPECT_EQ((std::vector<int>{20, 3, 3, 20, 3}), held.handler.types);
    EXPECT_EQ(0, held.context.heldBytes);
    EXPECT_FALSE(held.context.holding);
    EXPECT_EQ(RtmpProtocolDecoder::kMaxHeldInput, held.session->readLimit()) << "the limit from before the hold";
    held.receive(acknowledgement());
    EXPECT_EQ(6u, held.handler.types.size()) << "read and decoded as before";
}

// Sessions with unfinished messages fill the budget; a publisher's key frame then needs room. What gives
// way is the session that has gone longest without completing a message while holding unfinished ones,
// not the publisher whose chunk found the budget full: it is closed with a line naming it, what it held
// and for how long, the key frame comes whole, and what the closed session held counts as free at once.
// Past an address's share, the session that gives way is that address's own.
TEST(RtmpDecoderSession, WhenTheBudgetOrAShareIsFullTheSessionStalledLongestIsClosedNotThePublisher) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    constexpr int64_t kKiB = 1024;
    struct Case {
        const char* what;
        int64_t limit;
        int64_t share;
        const char* otherAddress;  // of a session stalled longer than the one that gives way
        const char* line;
    };
    const Case cases[] = {
        {"the budget is full", 1024 * kKiB, 2048 * kKiB, nullptr,
         "RTMP client 192.0.2.7 is closed: the memory budget of all RTMP clients, 1 MB (rtmp_input_memory_mb in "
         "conf/startup.xml), is full, and of the clients in it this one has gone longest without completing a "
         "message: it held 640.00 K for 10.0 s"},
        {"the address's share is full", 64 * 1024 * kKiB, 1024 * kKiB, "192.0.2.8",
         "RTMP client 192.0.2.7 is closed: the clients of 192.0.2.7 hold their share of the memory budget of all "
         "RTMP clients, 1024.00 K of 64 MB (rtmp_input_memory_mb in conf/startup.xml), and of them this one has "
         "gone longest without completing a message: it held 640.00 K for 10.0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log;
        MemoryBudget budget(c.limit, c.share, RtmpProtocolDecoder::kUnbudgetedBytes);
        HoldingSession stalled(&budget, "192.0.2.7");
        HoldingSession publisher(&budget, "192.0.2.7");
        std::unique_ptr<HoldingSession> other;
        if (c.otherAddress) other = std::make_unique<HoldingSession>(&budget, c.otherAddress);
        Bytes setChunkSize = format0(2, 0, 4, 1, 0);
        append(setChunkSize, u32(kChunk));
        for (HoldingSession* session : {&stalled, &publisher, other.get()}) {
            if (session) session->receive(setChunkSize);
        }
        if (other) {  // stalled longest of all, with as much, but from another address
            for (int channel = 4; channel < 7; ++channel) other->receive(unfinishedVideo(channel, 0x500000));
            clock.advanceMs(1000);
        }
        // Three 5 MiB messages begun, 400 KB of one: 512 + 64 + 64 KiB held, 576 KiB charged.
        for (int channel = 4; channel < 7; ++channel) stalled.receive(unfinishedVideo(channel, 0x500000));
        receiveRestOfVideo(stalled, 4, 400 * 1000);
        EXPECT_EQ(640 * kKiB, stalled.context.partialBytes);
        clock.advanceMs(10000);

        // A key frame of 600 KB in one receive: its body, made for all of it at once, needs more room
        // than is left.
        Bytes keyFrame = format0(6, 40, 600 * 1000, 9, 1);
        append(keyFrame, Bytes(kChunk, 0x17));
        append(keyFrame, restOfVideo(6, 600 * 1000));
        publisher.receive(keyFrame);
        EXPECT_EQ((std::vector<int>{1, 9}), publisher.handler.types) << "the key frame came whole";
        EXPECT_FALSE(publisher.session->isClosed());
        EXPECT_TRUE(stalled.session->isClosed());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_FALSE(other && other->session->isClosed());
        const int64_t otherCharge = other ? 3 * 64 * kKiB - RtmpProtocolDecoder::kUnbudgetedBytes : 0;
        EXPECT_EQ(otherCharge, budget.used()) << "the closed session's bytes count as free; the key frame's are back";

        // The closed session takes nothing more, and its end gives back nothing twice.
        stalled.receive(restOfVideo(5, 300 * 1000));
        EXPECT_EQ(otherCharge, budget.used());
        RtmpProtocolDecoder::endSession(&stalled.context);
        EXPECT_EQ(otherCharge, budget.used());
    }
}

// A session that has itself gone longest without completing a message is the one that gives way when
// its own message needs room: the others go on.
TEST(RtmpDecoderSession, TheSessionThatStalledLongestIsClosedWhenItAsksForMore) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    testsupport::LogCapture log;
    MemoryBudget budget(1024 * 1024, 1024 * 1024, RtmpProtocolDecoder::kUnbudgetedBytes);
    HoldingSession stalled(&budget, "192.0.2.7");
    HoldingSession publisher(&budget, "192.0.2.8");
    Bytes setChunkSize = format0(2, 0, 4, 1, 0);
    append(setChunkSize, u32(kChunk));
    stalled.receive(setChunkSize);
    publisher.receive(setChunkSize);
    stalled.receive(unfinishedVideo(4, 0x500000));
    receiveRestOfVideo(stalled, 4, 400 * 1000);
    stalled.receive(unfinishedVideo(5, 0x500000));  // 576 KiB held
    clock.advanceMs(5000);
    publisher.receive(unfinishedVideo(6, 0x500000));
    receiveRestOfVideo(publisher, 6, 400 * 1000);  // 512 KiB held
    Bytes more;  // 200 KB more of the stalled session's first message: its body needs 1 MiB
    for (int chunk = 0; chunk < 200; ++chunk) {
        more.push_back(0xC4);
        append(more, Bytes(kChunk, 0x27));
    }
    stalled.receive(more);
    EXPECT_EQ(RtmpContext::kFailed, stalled.context.state);
    EXPECT_TRUE(stalled.session->isClosed());
    EXPECT_TRUE(log.contains("RTMP client 192.0.2.7 is closed: the memory budget of all RTMP clients, 1 MB")) << log.text();
    EXPECT_FALSE(publisher.session->isClosed());
    EXPECT_EQ(512 * 1024 - RtmpProtocolDecoder::kUnbudgetedBytes, budget.used());
    RtmpProtocolDecoder::endSession(&publisher.context);
    EXPECT_EQ(0, budget.used()) << "an ended session gives back what its unfinished messages took";
}

// An ended session's context may wait for deferred deletion (its connection may still be held), but
// what it received and kept is given back at the end: the unfinished message's body, the input held
// behind a command that waits, and the handshake bytes.
TEST(RtmpDecoderSession, AnEndedSessionsContextKeepsNoneOfWhatItReceived) {
    HoldingSession ended;
    const auto handshake = bufferOf(Bytes(1537, 0x03));
    ended.context.storeHandshakeBytes(handshake.get(), 9, 1528);
    Bytes setChunkSize = format0(2, 0, 4, 1, 0);
    append(setChunkSize, u32(kChunk));
    ended.receive(setChunkSize);
    ended.receive(unfinishedVideo(4, 0x50000));
    ended.receive(command(40));  // makes the connection wait: what comes next is held
    ended.receive(acknowledgement());
    ASSERT_NE(nullptr, ended.context.getHandshakeBytes());
    ASSERT_NE(nullptr, ended.context.pendingBytes);
    const int video = ended.context.findReadChannel(4);
    ASSERT_GE(video, 0);
    ASSERT_NE(nullptr, ended.context.readChannelAt(video).body);

    RtmpProtocolDecoder::endSession(&ended.context);
    EXPECT_EQ(nullptr, ended.context.getHandshakeBytes());
    EXPECT_EQ(nullptr, ended.context.pendingBytes);
    EXPECT_EQ(0, ended.context.heldBytes);
    for (int i = 0; i < ended.context.readChannelCount(); ++i) {
        EXPECT_EQ(nullptr, ended.context.readChannelAt(i).body) << "chunk stream " << ended.context.readChannelAt(i).channelId;
    }
}
