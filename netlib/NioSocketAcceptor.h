#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/EventLoops.h"
#include "netlib/PortListeners.h"
#include "netlib/SessionReceiver.h"
#include "netlib/SessionRegistry.h"

class IoHandler;
class IoSession;
class SessionRef;

// The listening side of one TCP port, on IPv4 and IPv6. Accepted connections become IoSessions whose
// receives and sends run on the process's event loops (EventLoops), shared by every port: each session
// stays on one loop. At most one send is in flight per session, a gathering send of up to 64 queued
// entries; a send that would block waits for write readiness on a duplicate of the socket. Only the
// session's own loop writes its socket. Buffers queued by its callbacks are sent when the loop has handled
// its round of events, so that what one round queues for a session goes out in one send. What other
// threads queue for a session (a reply made by a job) is listed with the session's loop, which is woken
// to send it; with write merging on (writeMergeDelayMs > 0) live media (SendTiming::kMerged: a stream
// fanning a message out to its players) waits instead until that delay has passed since the first of
// it was queued, or until writeMergeBytes are queued, and then leaves in one send: fewer, larger sends,
// at the price of at most that delay. A reply queued meanwhile takes it along at once. A queued
// file range is sent alone, what the page cache holds by the loop and the rest once a disk thread has read it: a paced range a piece at a time, waiting out its pause before
// each piece on its loop's timers; an unpaced one as much as the socket takes per call, giving the loop
// back to its other sessions after kFileTurnBytes, so one fast reader of a large file cannot hold a loop. Room notices
// (IoSession::whenRoomFor) run on the session's loop at the end of a round. Only the loop that ends a
// session closes its descriptor; every other close is a shutdown. The listening sockets and the idle
// sweep's timer are watched by the loops too (LoopWatch): a port keeps no thread of its own.
//
// The acceptor is made of its listeners (PortListeners), its open sessions with the idle sweep
// (SessionRegistry) and its receive side (SessionReceiver); each session runs its own sends
// (IoSession's send path) with the settings below. While descriptors run short, the connections of every
// port on the loops that have not sent a whole first message are closed first, the oldest first
// (DescriptorShortage).
//
// An exception thrown by a handler or decoder callback ends the session it came from (one log line with
// the peer and the reason); the other sessions are served on.
//
// Start-up sets the public settings and the handler, then calls bind once. The acceptor then lives for
// the process: when the server stops, stopAccepting closes the port and the server ends the sessions
// it returns; tests stop it with stop(), which ends every session still open.
class NioSocketAcceptor {
public:
    // On the process's shared loops, or on the given ones (not owned; they outlive the acceptor).
    NioSocketAcceptor();
    explicit NioSocketAcceptor(EventLoops& loops);
    virtual ~NioSocketAcceptor();
    NioSocketAcceptor(const NioSocketAcceptor&) = delete;
    NioSocketAcceptor& operator=(const NioSocketAcceptor&) = delete;

    // The readiness a session's receive side is registered for while it is read. Level-triggered: a
    // loop handles its sessions one after the other, so a receive whose callbacks are running cannot
    // be reported to anyone else, and what it left unread is reported in the next round.
    static constexpr uint32_t receiveEvents = EPOLLIN | EPOLLRDHUP;

    // Settings, made before bind.
    IoHandler* handler = nullptr;  // not owned
    int sendBufferSize = 1048576;
    int receiveBufferSize = 1048576;
    int readChunk = 10240;  // the most bytes one receive hands to the decoder
    int maxSessions = 5;
    int maxQueuedBytes = 10485760;  // per-session send-queue limit
    // The setting that gives maxQueuedBytes, named in the log lines about the limit.
    const char* maxQueuedBytesSetting = "maxQueuedBytes";
    int idleSweepPeriodMs = 10000;
    int idleLimitMs = 30000;
    // A connection that has not handed the protocol a whole message this long after it was taken on is
    // closed by the sweep (within SessionRegistry::kSweepTickMs after the limit); 0: no such limit. A step
    // of the protocol's handshake is no such message (IoHandler::isHandshake).
    int firstMessageLimitMs = 0;
    // The most sessions open at once from one peer address, so that one peer cannot take every session
    // of the port; a connection beyond it is closed as it is taken. 0: only maxSessions bounds them. With
    // first-message slots set, it bounds the sessions past their first message of one address group (an
    // IPv6 /64 counts as one), as maxSessions bounds them all (see below).
    int maxSessionsPerAddress = 0;
    // Slots of their own for the connections that have not handed the protocol a whole message yet (what a
    // silent peer, or one without the port's key, can open): at most firstMessageSlots of them, and
    // firstMessageSlotsPerAddress from one address group (an IPv4 address, an IPv6 /64; 0: no bound per
    // share). When either is full, a new connection is taken all the same and the oldest of those
    // connections (of its share, or of all) is closed in its place, so that a client that sends its first
    // message at once always gets in, however many silent ones others keep opening. Only when each of
    // them has its first bytes come and not handled yet is the new connection closed instead, with a line at most
    // once a minute per share. With slots set, maxSessions counts only the sessions past their first
    // message, so that connections which never say anything cannot take the sessions of those that do.
    // A session whose first message comes while maxSessions of those are open (or maxSessionsPerAddress of
    // its group) is admitted in place of the one of them idle longest, without a request in progress (of
    // its group, when that is full), which is closed; when none is idle, it is closed itself, its message
    // unread (SessionRegistry::admitFirstMessage). 0: every session counts against maxSessions from its
    // acceptance.
    int firstMessageSlots = 0;
    int firstMessageSlotsPerAddress = 0;
    // Write merging of live media (see above); 0 sends at once. Kept within 0..kMaxWriteMergeDelayMs.
    int writeMergeDelayMs = 0;
    int writeMergeBytes = 65536;
    static constexpr int kMaxWriteMergeDelayMs = 1000;
    // The most bytes of an unpaced file range sent in one turn before the loop serves its other sessions.
    static constexpr int kFileTurnBytes = 1 << 20;

    // Totals of all sessions, added to by every loop; read by the administration.
    std::atomic<uint64_t> totalBytesSent{0};
    std::atomic<uint64_t> totalBytesReceived{0};

    // Listens on the port over IPv4 and IPv6; true when at least one of them listens. On failure
    // errorText() says why (for IPv4 when IPv4 failed).
    bool bind(int port);
    int getPort() const { return m_port; }
    const std::string& errorText() const { return m_listeners.errorText(); }
    int sessionCount() const { return m_registry.count(); }
    EventLoops& loops() const { return m_loops; }
    // The session's first whole message has reached the protocol, which calls this before handing it
    // over: the session leaves its first-message slot and counts against maxSessions. False when it
    // finds no room there (logged; the session is closed and the message must not be handed over).
    // Later messages pass at once. On the session's loop.
    [[nodiscard]] bool admitWholeMessage(IoSession* session);
    // The session answered its last request in progress (IoSession::requestAnswered). Any thread.
    void noteActivity(IoSession* session);

    // Closes the listeners: no connection is taken from now on, while the sessions already open are
    // served on. Returns those sessions, each held, so the list is complete; a later call returns none.
    // Safe from any thread.
    std::vector<SessionRef> stopAccepting();
    // Closes the listeners, ends the sessions still open and returns once no loop handles any of them
    // (tests; the server's acceptors live for the process). Not on a loop.
    void stop();

private:
    friend class EventLoops;
    // The loops hand each session's receive readiness, and the failure of its callbacks, to its acceptor.
    // The most bytes one receive hands to the decoder.
    int receiveChunkBytes() const { return readChunk > 0 ? readChunk : 10240; }
    bool handleReceive(IoSession* session, IoBuffer& received, int chunk) {
        return m_receiver.handleReceive(session, received, chunk);
    }
    void failSession(IoSession* session, const char* stage, const char* reason) {
        m_registry.failSession(session, stage, reason);
    }

    EventLoops& m_loops;
    int m_port = 0;
    SessionRegistry m_registry;
    PortListeners m_listeners;
    SessionReceiver m_receiver;
    std::mutex m_stopMutex;
    bool m_stopping = false;  // m_stopMutex
};
