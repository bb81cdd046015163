#pragma once

#include "netlib/EventLoops.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// `count` zero bytes in one buffer.
inline IoBuffer* zeroBytes(int count) {
    auto* buffer = new IoBuffer(count);
    const std::vector<uint8_t> zeros(static_cast<size_t>(count));
    buffer->putBytes(zeros.data(), count);
    return buffer;
}

// A session over one end of a new socket pair; the other end, `peer`, is the caller's to read or not and
// to close. Null, and a failure of the test, when no pair can be made.
inline IoSession* openSocketPairSession(NioSocketAcceptor& acceptor, int id, const std::string& remoteAddress,
                                        int localPort, int& peer) {
    int pair[2];
    peer = -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "no socket pair: " << std::strerror(errno);
        return nullptr;
    }
    peer = pair[1];
    return new IoSession(pair[0], &acceptor, id, remoteAddress, localPort);
}

// Queues a buffer larger than a socket pair takes, on a session whose peer does not read: it fills the
// socket and stays in flight, so that whatever is queued after it stays counted in the send queue.
inline void plug(IoSession& session) {
    session.enqueueWrite(zeroBytes(8 << 20));
    ASSERT_EQ(session.getQueuedBuffers(), 0);
    ASSERT_FALSE(session.isClosed());
}

// A session over one end of a socket pair, on loops of its own that never start, for a test whose fixture
// is another's (a client whose session a component asks for): the test alone drives it, and it is deleted
// with this object. The other end, `peer`, is the test's. `session` is null, and the test failed, when no
// pair can be made.
class SocketPairSession {
public:
    explicit SocketPairSession(const std::string& remoteAddress, int localPort = 1935) {
        session = openSocketPairSession(acceptor, 1, remoteAddress, localPort, peer);
    }
    ~SocketPairSession() {
        delete session;
        if (peer >= 0) ::close(peer);
    }
    SocketPairSession(const SocketPairSession&) = delete;
    SocketPairSession& operator=(const SocketPairSession&) = delete;

    EventLoops loops{1};
    NioSocketAcceptor acceptor{loops};
    IoSession* session = nullptr;
    int peer = -1;
};

// A session over one end of a socket pair, on loops of its own that never start: the test alone drives
// the session, and it is deleted directly. The other end, `peer`, is the test's.
class SocketPairSessionTest : public testing::Test {
protected:
    explicit SocketPairSessionTest(int localPort = 1935) : localPort_(localPort) {}
    void SetUp() override {
        session = openSocketPairSession(acceptor, 1, "192.0.2.7", localPort_, peer);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        delete session;
        if (peer >= 0) ::close(peer);
    }

    EventLoops loops{1};
    NioSocketAcceptor acceptor{loops};
    IoSession* session = nullptr;
    int peer = -1;

private:
    const int localPort_;
};

}  // namespace testsupport
