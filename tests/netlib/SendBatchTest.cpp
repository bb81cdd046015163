// A thread that is not a network worker holds its writes back while a SendBatch lives, and they leave
// together when it ends.
#include "netlib/NioSocketAcceptor.h"

#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "tests/netlib/LineEchoProtocol.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/FreePort.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// The line echo protocol, remembering the last session it served.
class SessionKeepingHandler : public LineEchoHandler {
public:
    void sessionCreated(IoSession* session) override {
        LineEchoHandler::sessionCreated(session);
        last = session;
    }
    std::atomic<IoSession*> last{nullptr};
};

IoBuffer* lineBuffer(const std::string& text) {
    auto* buffer = new IoBuffer();
    buffer->putString(text);
    return buffer;
}

TEST(SendBatch, WritesOfAThreadLeaveTogetherWhenItsBatchEnds) {
    SessionKeepingHandler handler;
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    const int port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText();
    TestClient client(port, false);
    ASSERT_TRUE(waitFor([&] { return handler.last.load() != nullptr; }));
    IoSession* session = handler.last;

    {
        SendBatch batch;
        for (const char* line : {"one\n", "two\n", "three\n"}) session->write(lineBuffer(line));
        EXPECT_EQ(session->getQueuedBuffers(), 3) << "held back while the batch lives";
    }
    EXPECT_EQ(client.receive(14), "one\ntwo\nthree\n");

    session->write(lineBuffer("alone\n"));  // without a batch it leaves at once
    EXPECT_EQ(client.receive(6), "alone\n");
    acceptor.stop();
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

}  // namespace
