#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/IoHandler.h"
#include "netlib/SessionRef.h"
#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

// A small text protocol for testing the acceptor: every line ("...\n") a client sends comes back.
// The line "quit" makes the server close the session. Failures on demand: the line "throw" makes the
// handler throw a runtime_error, "nomem" a bad_alloc, and "encodefail" has a message written that the
// encoder refuses with an exception; with throwOnCreate set, sessionCreated throws. The line "wait"
// comes back and keeps the session open for waitOpenMs (a reply being produced) and held by a
// SessionRef; "pause" comes back and stops the session's reading until the test resumes it; "batch" comes
// back and has the session read in batches from then on; "hello" comes back as a step of a handshake,
// which is not the session's first whole message. The decoder keeps an unfinished line as the session
// attribute "partial_line" until the rest arrives.
class LineDecoder : public ProtocolDecoder {
public:
    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;

    // The sizes of the receives seen, for tests of the read chunk.
    int largestReceive() const;
    int receiveCount() const;
    // The round of its loop (EventLoops::roundOfThisLoop) that each receive came in, in order.
    std::vector<uint64_t> receiveRounds() const;

private:
    mutable std::mutex m_mutex;
    int m_largestReceive = 0;
    int m_receiveCount = 0;
    std::vector<uint64_t> m_receiveRounds;
};

// Passes IoBuffers through to the send queue.
class BufferEncoder : public ProtocolEncoder {
public:
    void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) override;
};

class LineEchoHandler : public IoHandler {
public:
    LineEchoHandler();

    void exceptionCaught(IoSession*) override {}
    void sessionCreated(IoSession* session) override;
    void sessionClosed(IoSession* session) override;
    void messageReceived(IoSession* session, BaseObject* message) override;
    void messageSent(IoSession*, BaseObject*) override {}
    bool isHandshake(const BaseObject& message) const override;

    // Waits until as many sessions were closed as were created and at least `atLeast` were created.
    bool waitAllClosed(int atLeast, int timeoutMs);
    // How often sessionClosed ran for each session ever created (id and address family tell them apart).
    std::map<std::string, int> closeCounts() const;
    int createdCount() const;
    std::string lastRemoteAddress() const;

    LineDecoder decoder;
    BufferEncoder encoder;
    std::atomic<bool> throwOnCreate{false};
    std::atomic<int> waitOpenMs{60000};
    // The sessions that asked to wait or to pause, held.
    std::vector<SessionRef> heldSessions() const;
    void releaseHeld();

private:
    static std::string key(IoSession* session);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_closeCounts;  // by session
    int m_created = 0;
    int m_closed = 0;
    std::string m_lastRemoteAddress;
    std::vector<SessionRef> m_held;  // m_mutex
};
