#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SharedBytes.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"

namespace {

using testsupport::eventually;

// The burst one received byte sends to every other session: many small buffers (more than one send
// gathers), a large one, then small ones again, as a live stream's messages reach its players.
std::vector<std::string> burstPieces(char tag) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 100; ++i) pieces.push_back(std::string(1, tag) + std::to_string(i) + ";");
    pieces.push_back(std::string(40000, tag));
    for (int i = 100; i < 200; ++i) pieces.push_back(std::string(1, tag) + std::to_string(i) + ";");
    return pieces;
}

std::string burst(char tag) {
    std::string bytes;
    for (const std::string& piece : burstPieces(tag)) bytes += piece;
    return bytes;
}

// Every byte a session receives becomes a burst, queued from the receive callback (a worker thread)
// to every other open session, one buffer per piece; or, shared, each piece written once into shared
// bytes that every session's queue points at behind a head byte of its own ('<').
class FanOutHandler : public IoHandler {
public:
    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.push_back(session);
    }
    void sessionClosed(IoSession* session) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), session), m_sessions.end());
    }
    explicit FanOutHandler(bool shared = false) : m_shared(shared) {}
    void messageReceived(IoSession* session, BaseObject* message) override {
        auto* received = static_cast<IoBuffer*>(message);
        std::lock_guard<std::mutex> lock(m_mutex);
        while (received->hasRemaining()) {
            const std::vector<std::string> pieces = burstPieces(static_cast<char>(received->get()));
            if (m_shared) {
                queueShared(session, pieces);
                continue;
            }
            for (IoSession* other : m_sessions) {
                if (other == session) continue;
                for (const std::string& piece : pieces) queue(other, piece);
            }
        }
    }
    void messageSent(IoSession*, BaseObject*) override {}
    int sessionCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_sessions.size());
    }

private:
    static void queue(IoSession* session, const std::string& text) {
        auto* buffer = new IoBuffer(static_cast<int>(text.size()));
        buffer->putBytes(text.data(), static_cast<int>(text.size()));
        session->enqueueWrite(buffer);
    }

    // The writer lets go of each piece once it is queued everywhere: the last reference is given back
    // by whichever worker sends the piece last.
    void queueShared(IoSession* from, const std::vector<std::string>& pieces) {
        const uint8_t head = '<';
        for (const std::string& piece : pieces) {
            SharedBytes* bytes = SharedBytes::allocate(static_cast<int>(piece.size()));
            std::copy(piece.begin(), piece.end(), bytes->data());
            for (IoSession* other : m_sessions) {
                if (other != from) other->enqueueShared(&head, 1, bytes, 0, bytes->size());
            }
            bytes->release();
        }
    }

    const bool m_shared;
    mutable std::mutex m_mutex;
    std::vector<IoSession*> m_sessions;  // open, in the order they came
};

TEST(NioSocketAcceptor, WritesQueuedByACallbackToManySessionsReachEachWholeAndInOrder) {
    testsupport::LogCapture log;
    FanOutHandler handler;
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    acceptor.maxSessions = 64;
    int port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText();

    constexpr int listenerCount = 12;
    std::vector<std::unique_ptr<TestClient>> listeners;
    for (int i = 0; i < listenerCount; ++i) listeners.push_back(std::make_unique<TestClient>(port, false));
    TestClient source(port, false);
    ASSERT_TRUE(eventually([&] { return handler.sessionCount() == listenerCount + 1; }));

    // Sent one at a time and together, so the bursts come from one receive and from several.
    ASSERT_TRUE(source.sendAll("a"));
    ASSERT_TRUE(source.sendAll("bcd"));
    const std::string expected = burst('a') + burst('b') + burst('c') + burst('d');
    for (int i = 0; i < listenerCount; ++i) {
        EXPECT_TRUE(listeners[static_cast<size_t>(i)]->receive(expected.size()) == expected) << "listener " << i;
    }

    acceptor.stop();
    EXPECT_EQ(handler.sessionCount(), 0);
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

// The shared bytes written on one worker are read and given back by the workers of the receiving
// sessions, after the merging delay or at once when much is queued (the 40000-byte piece).
TEST(NioSocketAcceptor, SharedBytesQueuedByACallbackWithMergedWritesReachEachWholeAndInOrder) {
    testsupport::LogCapture log;
    FanOutHandler handler(true);
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    acceptor.maxSessions = 64;
    acceptor.writeMergeDelayMs = 5;
    acceptor.writeMergeBytes = 32768;
    int port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText();

    constexpr int listenerCount = 12;
    std::vector<std::unique_ptr<TestClient>> listeners;
    for (int i = 0; i < listenerCount; ++i) listeners.push_back(std::make_unique<TestClient>(port, false));
    TestClient source(port, false);
    ASSERT_TRUE(eventually([&] { return handler.sessionCount() == listenerCount + 1; }));

    ASSERT_TRUE(source.sendAll("a"));
    ASSERT_TRUE(source.sendAll("bc"));
    std::string expected;
    for (char tag : {'a', 'b', 'c'}) {
        for (const std::string& piece : burstPieces(tag)) expected += "<" + piece;
    }
    for (int i = 0; i < listenerCount; ++i) {
        EXPECT_TRUE(listeners[static_cast<size_t>(i)]->receive(expected.size()) == expected) << "listener " << i;
    }

    acceptor.stop();
    EXPECT_EQ(handler.sessionCount(), 0);
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

}  // namespace
