#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/IoHandler.h"
#include "netlib/NioSocketAcceptor.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"

class Packet;

// A small RTMP endpoint for tests with real clients: the real acceptor, decoder and encoder on
// loopback, and just enough command handling (connect, createStream, publish, play) for ffmpeg to
// publish and for ffprobe to play. Media from a publisher is relayed to every player; when the
// publisher leaves, the players are disconnected. Players keep the chunk size of 128, so that most
// messages they receive span several chunks.
class TestRtmpEndpoint : public IoHandler {
public:
    TestRtmpEndpoint();
    ~TestRtmpEndpoint() override;

    int port() const { return port_; }
    bool listening() const { return listening_; }

    // Waits until a player has asked to play.
    bool waitForPlayer(int timeoutMs);
    std::vector<std::string> commands();
    int mediaCount(int dataType);
    // Whether every client's C1 carried a digest that verified under the client key.
    bool clientDigestsVerified();

    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override;
    void sessionClosed(IoSession* session) override;
    void messageReceived(IoSession* session, BaseObject* message) override;
    void messageSent(IoSession*, BaseObject*) override {}

private:
    void answerHandshake(IoSession* session, IoBuffer* c1);
    void handlePacket(IoSession* session, Packet* packet);
    void handleCommand(IoSession* session, Packet* packet);
    void relay(Packet* packet);

    RtmpProtocolDecoder decoder_;
    RtmpProtocolEncoder encoder_;
    NioSocketAcceptor acceptor_;
    int port_ = 0;
    bool listening_ = false;

    std::mutex mutex_;  // guards everything below; held while relaying so players stay alive
    std::condition_variable changed_;
    std::vector<IoSession*> players_;
    std::vector<std::string> commands_;
    int media_[32] = {};
    int handshakes_ = 0;
    int verifiedHandshakes_ = 0;
};
