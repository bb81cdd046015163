// The life of an RTSP port's connection after its session ended: the connection and the session's shell
// go as soon as nothing holds them, not after deferred deletion's 30-40 s; while its line still answers
// requests of the ended session, the line keeps the connection, and the connection its session. Run
// under ASan, and again with deferred deletion at zero.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "netlib/IoSession.h"
#include "outputs/rtsp/RTSPConnection.h"
#include "outputs/rtsp/RtspService.h"
#include "server/config/ServerStartupInfo.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/LoopbackTcpPeer.h"

namespace {

using testsupport::eventually;

// Well short of deferred deletion's delay, and generous for a loaded machine.
constexpr std::chrono::seconds kWellBeforeTheDelay{20};

std::string options(int cseq) {
    return "OPTIONS rtsp://127.0.0.1/live/life RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

class RtspConnectionLifeTest : public testing::Test {
protected:
    void SetUp() override {
        port = testsupport::freeTcpPort();
        ASSERT_TRUE(service.bind(port)) << service.errorText();
        sessionsBefore = IoSession::allocatedCount();
        connectionsBefore = RTSPConnection::allocatedCount();
    }
    bool nothingLeft() const {
        return IoSession::allocatedCount() <= sessionsBefore && RTSPConnection::allocatedCount() <= connectionsBefore;
    }

    ServerStartupInfo settings;
    RtspService service{settings};
    int port = 0;
    int64_t sessionsBefore = 0;
    int connectionsBefore = 0;
};

// Clients that ask OPTIONS and go (a flood's), one that goes before its answer and one that goes with
// requests still waiting on its line: nothing of them is left once their answers are done.
TEST_F(RtspConnectionLifeTest, EndedConnectionsThatNobodyHoldsAreFreed) {
    constexpr int kClients = 20;
    for (int i = 0; i < kClients; ++i) {
        const int fd = testsupport::connectLoopback(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(testsupport::sendEvery(fd, options(1)));
        if (i == 0) {
            EXPECT_NE(testsupport::readUntil(fd, "\r\n\r\n").find("RTSP/1.0 200 OK"), std::string::npos);
        } else if (i == 1) {
            std::string pipelined;
            for (int cseq = 2; cseq < 2 + RTSPConnection::kMaxQueuedRequests; ++cseq) pipelined += options(cseq);
            ASSERT_TRUE(testsupport::sendEvery(fd, pipelined));
        }
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return nothingLeft(); }, kWellBeforeTheDelay))
        << IoSession::allocatedCount() - sessionsBefore << " sessions and "
        << RTSPConnection::allocatedCount() - connectionsBefore << " connections still allocated";
}

}  // namespace
