// The codec on a real session (one end of a socket pair): several threads writing at once, one of them
// changing the chunk size, must still deliver every message whole, because encoding and enqueueing of
// one session are serialised; and a decoding failure closes the session for good.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "RtmpTestBytes.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "rtmp/Header.h"
#include "netlib/ProtocolDecoder.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"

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
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair));
    int bufferSize = 8 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));

    NioSocketAcceptor acceptor;  // not bound: sends go straight to the socket
    RtmpProtocolEncoder encoder;
    EncodingHandler handler;
    handler.setEncoder(&encoder);
    auto* session = new IoSession(pair[0], &acceptor, 1, "192.0.2.9", 1935);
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
        ssize_t count = read(pair[1], chunk, sizeof(chunk));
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
    close(pair[1]);
}

namespace {

class CollectingHandler : public EncodingHandler {
public:
    void messageReceived(IoSession*, BaseObject* message) override { received.push_back(message->getClassName()); }
    std::vector<std::string> received;
};

}  // namespace

TEST(RtmpDecoderSession, FailureClosesTheSessionAndLaterBytesAreIgnored) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair));
    NioSocketAcceptor acceptor;
    RtmpProtocolDecoder decoder;
    CollectingHandler handler;
    handler.setDecoder(&decoder);
    auto* session = new IoSession(pair[0], &acceptor, 1, "192.0.2.9", 1935);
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
    close(pair[1]);
}
