#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "tests/netlib/LineEchoProtocol.h"
#include "tests/netlib/TestClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogCapture.h"

namespace {

using testsupport::eventually;

// The line echo protocol, also holding the sessions it was given so that other threads can close them.
class RecordingHandler : public LineEchoHandler {
public:
    void sessionCreated(IoSession* session) override {
        LineEchoHandler::sessionCreated(session);
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        m_sessions.emplace_back(session);
    }
    size_t recordedCount() const {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        return m_sessions.size();
    }
    // The sessions created since the last call, held: the closers use them however soon they end.
    std::vector<SessionRef> takeSessions() {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        std::vector<SessionRef> taken;
        taken.swap(m_sessions);
        return taken;
    }

private:
    mutable std::mutex m_sessionsMutex;
    std::vector<SessionRef> m_sessions;
};

// A client that streams lines and reads their echoes until the server ends the connection.
class StreamingClient {
public:
    StreamingClient(int port, int seed) : m_client(port, false) {
        m_reader = std::thread([this] {
            m_client.receive(std::numeric_limits<size_t>::max());
            m_closedByServer = m_client.waitClosedByServer();
        });
        m_writer = std::thread([this, seed] {
            std::mt19937 random(static_cast<unsigned>(seed));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            std::string line = "stream " + std::to_string(seed) + "\n";
            // Pieces of random size, so the server's receives end mid-line and the decoder keeps state.
            while (std::chrono::steady_clock::now() < deadline) {
                std::string piece;
                for (unsigned n = 1 + random() % 40; n > 0; --n) {
                    piece += line;
                }
                if (!m_client.sendAll(piece)) {
                    return;
                }
            }
        });
    }
    ~StreamingClient() { finish(); }
    StreamingClient(const StreamingClient&) = delete;
    StreamingClient& operator=(const StreamingClient&) = delete;

    // Waits for both sides; true when the server ended the connection.
    bool finish() {
        if (m_writer.joinable()) {
            m_writer.join();
        }
        if (m_reader.joinable()) {
            m_reader.join();
        }
        return m_closedByServer;
    }

private:
    TestClient m_client;
    std::thread m_reader;
    std::thread m_writer;
    bool m_closedByServer = false;
};

bool echoes(TestClient& client, const std::string& line) {
    return client.sendAll(line) && client.receive(line.size()) == line;
}

// Sessions are closed from other threads while their workers receive, decode and send, round after
// round, so that descriptor numbers of ended sessions are handed to new connections while the closers
// may still hold the old sessions. Every session must end exactly once, every streaming client must
// see the server end its connection, and a bystander connection opened in each round (likely on a
// reused descriptor number) must be left alone by all of it.
TEST(AcceptorConcurrentClose, ClosingSessionsFromOtherThreadsWhileTheyReceiveSparesTheirNeighbours) {
    testsupport::LogCapture log;
    RecordingHandler handler;
    NioSocketAcceptor acceptor;
    acceptor.handler = &handler;
    acceptor.maxSessions = 64;
    int port = testsupport::freeTcpPort();
    ASSERT_TRUE(acceptor.bind(port)) << acceptor.errorText();

    constexpr int rounds = 6;
    constexpr int streamsPerRound = 12;
    constexpr int closerCount = 3;
    int created = 0;
    for (int round = 0; round < rounds; ++round) {
        TestClient bystander(port, false);
        ASSERT_TRUE(echoes(bystander, "bystander before\n"));
        ASSERT_TRUE(eventually([&] { return handler.recordedCount() == 1; }));
        handler.takeSessions();

        std::vector<std::unique_ptr<StreamingClient>> streams;
        for (int i = 0; i < streamsPerRound; ++i) {
            streams.push_back(std::make_unique<StreamingClient>(port, round * streamsPerRound + i));
        }
        ASSERT_TRUE(eventually([&] { return handler.recordedCount() == streamsPerRound; }));
        std::vector<SessionRef> sessions = handler.takeSessions();
        created += 1 + streamsPerRound;

        // Each closer takes every closerCount-th session, writes to it from its own thread and closes it
        // at a random moment once it is receiving; some sessions are closed by two threads at once.
        std::vector<std::thread> closers;
        for (int c = 0; c < closerCount; ++c) {
            closers.emplace_back([&, c] {
                std::mt19937 random(static_cast<unsigned>(round * closerCount + c));
                for (size_t i = static_cast<size_t>(c); i < sessions.size(); i += closerCount) {
                    for (IoSession* session : {sessions[i].get(), sessions[(i + 1) % sessions.size()].get()}) {
                        eventually([&] { return session->getBytesReceived() > 0; });
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                        auto* note = new IoBuffer(16);
                        note->putBytes("closing\n", 8);
                        session->write(note);
                        session->close();
                    }
                }
            });
        }
        for (auto& closer : closers) {
            closer.join();
        }
        for (size_t i = 0; i < streams.size(); ++i) {
            EXPECT_TRUE(streams[i]->finish()) << "stream " << i << " of round " << round;
        }
        EXPECT_TRUE(echoes(bystander, "bystander after\n")) << "round " << round;
        bystander.close();
        EXPECT_TRUE(handler.waitAllClosed(created, TestClient::kWaitMs)) << "round " << round;
    }

    acceptor.stop();
    EXPECT_EQ(acceptor.sessionCount(), 0);
    EXPECT_EQ(handler.createdCount(), created);
    for (const auto& [session, count] : handler.closeCounts()) {
        EXPECT_EQ(count, 1) << "sessionClosed of " << session;
    }
    LazyDeleteObjectManager::getInstance()->deleteAllNow();
}

}  // namespace
