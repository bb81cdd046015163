#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netlib/EventLoops.h"

class IoSession;
class NioSocketAcceptor;
class SessionRef;

// The sessions of one port that are open, from their acceptance until their loop ends them, and the
// idle sweep that shuts down those idle too long. The handler and the idle settings are the
// acceptor's, read as they are used.
class SessionRegistry {
public:
    // The acceptor (not owned) owns the registry.
    explicit SessionRegistry(NioSocketAcceptor& acceptor);
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // Safe from any thread.
    int count() const;
    // The sessions open now from that peer address (as IoSession::getRemoteIp gives it). Any thread.
    int countFrom(const std::string& address) const;
    // The sessions that count against the acceptor's maxSessions: all of them, or, with first-message
    // slots set, those past their first message. Any thread.
    int countTowardsMax() const;
    // The sessions in first-message slots (none without such slots): in all, and from that peer address.
    // Any thread.
    int countWithoutMessage() const;
    int countWithoutMessageFrom(const std::string& address) const;
    // Lists a session taken on, in a first-message slot when the acceptor has such slots; returns how
    // many are listed now. Any thread.
    int add(IoSession* session);
    // The session's first whole message has come: it leaves its first-message slot and counts against
    // maxSessions, unless maxSessions of those are open already, which closes it (logged) and gives false.
    // On the session's loop.
    [[nodiscard]] bool admitFirstMessage(IoSession* session);
    // Ends the session: unlisted, its connection ended, the protocol told (sessionClosed) and the
    // session handed to deferred deletion. On the session's loop, or where it was taken on when its
    // loop could not watch it.
    void closeSession(IoSession* session);
    // A callback of the session threw: one log line names the peer and the reason, and the session is
    // shut down (its loop then ends it), without the usual close line.
    void failSession(IoSession* session, const char* stage, const char* reason);
    // The sessions open now, each held. Any thread.
    std::vector<SessionRef> openSessions() const;
    // Shuts every open session down and waits (10 s at most) until their loops have ended them all.
    // Not on a loop.
    void endAll();

    // Has a loop shut down the sessions idle beyond idleLimitMs, and those without a whole message
    // beyond firstMessageLimitMs, every idleSweepPeriodMs, from bind until stopIdleSweep.
    void startIdleSweep();
    void stopIdleSweep();

private:
    // Shuts down the sessions idle beyond idleLimitMs or silent beyond firstMessageLimitMs; run by a
    // loop every idleSweepPeriodMs.
    void sweepIdleSessions();
    // Whether the session was taken on more than firstMessageLimitMs ago and has not sent a whole
    // message since.
    bool isSilentTooLong(const IoSession& session, int64_t now) const;

    // Frees the session's first-message slot, if it holds one. Under m_mutex.
    void leaveFirstMessageSlot(IoSession* session);

    NioSocketAcceptor& m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<IoSession*> m_sessions;       // m_mutex; the sessions currently open
    std::unordered_map<std::string, int> m_openFrom;  // m_mutex; how many of them each peer address has
    std::unordered_set<IoSession*> m_withoutMessage;  // m_mutex; those of them in first-message slots
    std::unordered_map<std::string, int> m_withoutMessageFrom;  // m_mutex; how many of these each address has
    std::condition_variable m_sessionsEnded;  // with m_mutex: m_sessions became empty
    std::unique_ptr<LoopWatch> m_sweepTimer;  // a timer descriptor's watch, from bind until stop
};
