// A connection of a TCP port for the fuzz targets that feed a port's handler, without the acceptor and
// its loops. Without a socket, what the server writes stays in the session's send queue and goes with
// the session; with one end of a socket pair, it is sent there (straight from the writing thread, since
// the loops do not run: the pair's buffers must take it all). Received bytes take the way the acceptor's
// receive side gives them: the handler's decoder, one call per receive, and the session ends as its
// registry ends one (the connection first, then sessionClosed). An exception from a receive ends the
// session, as on the event loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/PacedTaskPool.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/ProtocolDecoder.h"
#include "streams/StreamTaskPool.h"

namespace fuzzsupport {

class MemorySession {
public:
    static constexpr int kDeletionDelayMs = 500;

    // What becomes of the session once it has ended: handed to deferred deletion, for a protocol whose
    // work may still be finishing on other threads; or deleted at once, for a target that runs all of
    // the protocol's work on its own thread, so that nothing of an input outlives it. A session that is
    // still held (SessionRef) is never deleted at once.
    enum class Deletion { kDeferred, kAtOnce };

    // `handler` (not owned) has its decoder and encoder set; sessionCreated runs here. The session takes
    // the socket, if one is given, and closes it when it ends.
    MemorySession(IoHandler& handler, const std::string& peer, int localPort, int socket = -1,
                  Deletion deletion = Deletion::kDeferred)
        : m_handler(handler), m_session(new IoSession(socket, &acceptor(), 1, peer, localPort)), m_deletion(deletion) {
        m_session->setHandler(&handler);
        handler.sessionCreated(m_session);
    }
    // Ends the session as the registry does. Deferred deletion takes it for a short wait
    // (kDeletionDelayMs instead of the server's 30 s), so that the objects of earlier inputs do not pile
    // up, and deletes what has waited there long enough; it is still a delay, which is all that deferred
    // deletion promises the work that is finishing as a session ends.
    ~MemorySession() {
        m_session->endConnection();
        acceptor().loops().forget(m_session);
        m_handler.sessionClosed(m_session);
        m_session->clearWriteQueue();
        if (m_deletion == Deletion::kAtOnce && !m_session->isHeld()) {
            delete m_session;
            return;
        }
        LazyDeleteObjectManager* deletion = LazyDeleteObjectManager::getInstance();
        deletion->setMinimumAgeMs(kDeletionDelayMs);
        deletion->add(m_session);
        deletion->sweep();
    }
    MemorySession(const MemorySession&) = delete;
    MemorySession& operator=(const MemorySession&) = delete;

    // Hands the bytes over as one receive. False, with nothing handed over, when the receive side would
    // not read now: the session is closed, or its reading is paused until the protocol resumes it.
    bool receive(const uint8_t* bytes, size_t length) {
        if (m_session->isClosed() || m_session->isReceivePaused()) return false;
        if (length == 0) return true;
        IoBuffer received;
        std::memcpy(received.reserveTail(static_cast<int>(length)), bytes, length);
        received.commitWritten(static_cast<int>(length));
        try {
            if (ProtocolDecoder* decoder = m_handler.getDecoder()) {
                ProtocolDecoderOutput output(m_session, &m_handler);
                decoder->decode(m_session, &received, &output);
            } else {
                m_handler.messageReceived(m_session, &received);
            }
        } catch (...) {
            m_session->close();
        }
        return !m_session->isClosed();
    }

    // Hands the bytes over as two receives cut at `cut`. When the first leaves reading paused (more
    // requests than the protocol's backlog takes), `waitForAnswers` waits until the requests so far are
    // answered, and the second receive comes once reading resumes (right after the last answer), as
    // the receive side would read it.
    void receiveInTwo(const uint8_t* bytes, size_t length, size_t cut, const std::function<void()>& waitForAnswers) {
        if (!receive(bytes, cut) && !m_session->isClosed()) {
            waitForAnswers();
            while (m_session->isReceivePaused() && !m_session->isClosed()) std::this_thread::yield();
        }
        (void)receive(bytes + cut, length - cut);
    }

    IoSession& session() { return *m_session; }

    // The process's unbound acceptor, whose loops never run: sessions take their limits from it.
    static NioSocketAcceptor& acceptor() {
        static NioSocketAcceptor unbound;
        return unbound;
    }

private:
    IoHandler& m_handler;
    IoSession* m_session;
    const Deletion m_deletion;
};

// Deletes what the input handed to deferred deletion (its sessions, their connections, the streams it
// opened and closed) as soon as nothing holds it, and waits for the work that their ends left on the
// pools (a closed stream's last tasks), so that the input leaves nothing behind and libFuzzer's leak
// detection after every input stays on. A target calls it once everything of the input has ended.
// Deferred deletion promises the work that finishes as a session ends a delay: work that waits holds
// what it uses, and a step of the connections' delivery lines that handed its connection over may still
// be returning. So each deletion comes only once no thread of the pools is handling a task; what is
// still held or waiting after `limit` is left for a later input's call.
inline void deleteEndedObjects(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    LazyDeleteObjectManager& deletion = *LazyDeleteObjectManager::getInstance();
    PacedTaskPool& lines = PacedTaskPool::shared();
    PacedTaskPool& streams = streamTaskPool();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool idle = lines.busyThreads() == 0 && streams.busyThreads() == 0;
        if (idle) deletion.deleteAllNow();
        if ((idle && deletion.pendingCount() == 0 && streams.waitingTasks() == 0) ||
            std::chrono::steady_clock::now() > deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A cut point in `length` bytes, chosen by two input bytes (big-endian).
inline size_t cutPoint(const uint8_t* choice, size_t length) {
    return (static_cast<size_t>(choice[0]) << 8 | choice[1]) % (length + 1);
}

}  // namespace fuzzsupport
