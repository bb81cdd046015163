// The end of an RTMP session when the connection's own end fails: what the session holds still goes.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "common/MemoryBudget.h"
#include "netlib/NioSocketAcceptor.h"
#include "rtmp/RtmpInputBudget.h"
#include "rtmp/RtmpProtocolDecoder.h"
#include "rtmp/RtmpProtocolEncoder.h"
#include "server/config/ServerStartupInfo.h"
#include "server/rtmpsessions/RTMPHandler.h"
#include "server/rtmpsessions/RTMPIoHandler.h"
#include "server/rtmpsessions/RtmpService.h"
#include "tests/server/rtmpsessions/RtmpRawClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Ends each connection as the server does, then fails.
class FailingOnCloseRtmpHandler : public RTMPHandler {
public:
    void connectionClosed(RTMPConnection* connection, RtmpContext* context) override {
        RTMPHandler::connectionClosed(connection, context);
        throw std::runtime_error("the connection's end failed");
    }
};

}  // namespace

// A client that leaves a large message unfinished is charged to the input budget; when its connection's
// end throws, its charge still goes back, and its holder (whose eviction step names the session that
// deferred deletion frees) is no longer listed: a budget that later fills finds nothing of it to evict.
TEST(RtmpSessionEnd, AFailingConnectionEndStillGivesBackTheInputBudget) {
    MemoryBudget budget(64 * kMiB, rtmpInputShare(64 * kMiB), RtmpProtocolDecoder::kUnbudgetedBytes);
    RtmpProtocolDecoder decoder;
    RtmpProtocolEncoder encoder;
    RTMPIoHandler handler(std::make_unique<FailingOnCloseRtmpHandler>());
    handler.setInputBudget(&budget);
    handler.setDecoder(&decoder);
    handler.setEncoder(&encoder);
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    ServerStartupInfo settings;
    applyStreamingPortSettings(acceptor, settings);
    // The server ends each session soon after its client has gone quiet (a session reading an
    // unfinished message may not hear of its client's end before then).
    acceptor.idleLimitMs = 2000;
    acceptor.idleSweepPeriodMs = 200;
    const int port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            RtmpRawClient client(port);
            ASSERT_TRUE(client.handshake());
            client.setChunkSize(static_cast<uint32_t>(kMiB));
            // A format-0 header of a 1 MiB video message on chunk stream 4, and 200 KiB of its body.
            client.sendRaw({4, 0, 0, 0, 0x10, 0, 0, 9, 1, 0, 0, 0});
            client.sendRaw(RtmpRawClient::Bytes(200 * 1024, 0x27));
            ASSERT_TRUE(testsupport::eventually([&] { return budget.used() > 0; })) << "what came is charged";
        }
        EXPECT_TRUE(testsupport::eventually([&] { return acceptor.sessionCount() == 0; }));
        EXPECT_TRUE(testsupport::eventually([&] { return budget.used() == 0; }))
            << "the closed client still holds " << budget.used() << " bytes of the budget";
    }
    acceptor.stop();
}
