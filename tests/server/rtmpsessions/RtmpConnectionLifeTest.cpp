// The life of an RTMP port's connection after its session ended: the connection, its codec state and the
// session's shell go as soon as nothing holds them, not after deferred deletion's 30-40 s; a handler that
// keeps the connection (as a stream or a play step does) keeps them, the session ended, until it lets go.
// Run under ASan, and again with deferred deletion at zero.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/config/ServerStartupInfo.h"
#include "server/rtmpsessions/RTMPConnection.h"
#include "server/rtmpsessions/RTMPHandler.h"
#include "server/rtmpsessions/RTMPIoHandler.h"
#include "server/rtmpsessions/RtmpService.h"
#include "tests/server/rtmpsessions/RtmpRawClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"

namespace {

using testsupport::eventually;

// Well short of deferred deletion's delay, and generous for a loaded machine.
constexpr std::chrono::seconds kWellBeforeTheDelay{20};

// Ends each connection as the server does; while `keep` is set, it also keeps the connection it ends.
class KeepingRtmpHandler : public RTMPHandler {
public:
    void connectionClosed(RTMPConnection* connection, RtmpContext* context) override {
        RTMPHandler::connectionClosed(connection, context);
        std::lock_guard<std::mutex> lock(mutex);
        ++ended;
        if (keep) kept = RtmpConnectionRef(connection);
    }

    std::mutex mutex;
    bool keep = false;         // mutex
    int ended = 0;             // mutex
    RtmpConnectionRef kept;    // mutex
};

class RtmpConnectionLifeTest : public testing::Test {
protected:
    void SetUp() override {
        auto owned = std::make_unique<KeepingRtmpHandler>();
        keeper = owned.get();
        handler = std::make_unique<RTMPIoHandler>(std::move(owned));
        handler->setDecoder(&decoder);
        handler->setEncoder(&encoder);
        acceptor.handler = handler.get();
        ServerStartupInfo settings;
        applyStreamingPortSettings(acceptor, settings);
        port = testsupport::freeTcpPort();
        ASSERT_TRUE(acceptor.bind(port));
        sessionsBefore = IoSession::allocatedCount();
        connectionsBefore = RTMPConnection::allocatedCount();
    }
    void TearDown() override {
        acceptor.stop();
        std::lock_guard<std::mutex> lock(keeper->mutex);
        keeper->kept = RtmpConnectionRef();
    }
    int ended() {
        std::lock_guard<std::mutex> lock(keeper->mutex);
        return keeper->ended;
    }
    bool nothingLeft() {
        return IoSession::allocatedCount() <= sessionsBefore && RTMPConnection::allocatedCount() <= connectionsBefore;
    }

    RtmpProtocolDecoder decoder;
    RtmpProtocolEncoder encoder;
    std::unique_ptr<RTMPIoHandler> handler;
    KeepingRtmpHandler* keeper = nullptr;  // owned by the handler
    NioSocketAcceptor acceptor;
    int port = 0;
    int64_t sessionsBefore = 0;
    int connectionsBefore = 0;
};

// Clients that go after C0 and C1 (a flood's) or after the whole handshake leave nothing behind.
TEST_F(RtmpConnectionLifeTest, EndedConnectionsThatNobodyHoldsAreFreed) {
    constexpr int kClients = 20;
    for (int i = 0; i < kClients; ++i) {
        RtmpRawClient client(port);
        ASSERT_TRUE(client.connected());
        if (i % 2 == 0) {
            ASSERT_TRUE(client.handshake());
        } else {
            RtmpRawClient::Bytes c0c1(1 + 1536, 0);
            c0c1[0] = 3;
            client.sendRaw(c0c1);
        }
    }
    ASSERT_TRUE(eventually([&] { return ended() == kClients && acceptor.sessionCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return nothingLeft(); }, kWellBeforeTheDelay))
        << IoSession::allocatedCount() - sessionsBefore << " sessions and "
        << RTMPConnection::allocatedCount() - connectionsBefore << " connections still allocated";
}

// A kept connection stays, with its ended session, until its holder lets go.
TEST_F(RtmpConnectionLifeTest, AKeptConnectionStaysUntilItsHolderLetsGo) {
    {
        std::lock_guard<std::mutex> lock(keeper->mutex);
        keeper->keep = true;
    }
    {
        RtmpRawClient client(port);
        ASSERT_TRUE(client.handshake());
    }
    ASSERT_TRUE(eventually([&] { return ended() == 1 && acceptor.sessionCount() == 0; }));
    acceptor.loops().waitForRounds();
    RtmpConnectionRef kept;
    {
        std::lock_guard<std::mutex> lock(keeper->mutex);
        kept = std::move(keeper->kept);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(RTMPConnection::allocatedCount(), connectionsBefore + 1);
    EXPECT_EQ(IoSession::allocatedCount(), sessionsBefore + 1) << "the connection holds its session";
    IoSession* session = static_cast<RTMPConnection*>(kept.get())->getSession();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->isClosed());

    kept = RtmpConnectionRef();
    EXPECT_TRUE(eventually([&] { return nothingLeft(); }, kWellBeforeTheDelay));
}

}  // namespace
