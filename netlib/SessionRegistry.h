#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "netlib/EventLoops.h"
#include "netlib/FirstMessageQueue.h"
#include "netlib/PortCloseLog.h"

class IoSession;
class NioSocketAcceptor;
class SessionRef;

// The sessions of one port that are open, from their acceptance until their loop ends them; those of
// them that have not handed the protocol a whole first message yet, oldest first (FirstMessageQueue);
// and the sweep that shuts down those silent too long and those idle too long. The handler, the limits
// and the slots are the acceptor's, read as they are used.
//
// A session without a whole first message is what a peer holds for nothing, so it is the one that gives
// way: to a newer connection when the port's slots for such sessions are full, to any connection while
// descriptors are short (DescriptorShortage), the oldest first. One whose first bytes have come and are
// not handled yet (IoSession::hasUnhandledBytes) has spoken and is left to be read. The lines about the
// sessions closed so are counted per address group (PortCloseLog).
class SessionRegistry {
public:
    // What a new connection finds of the first-message slots (takeFirstMessageSlot).
    enum class Slot {
        kFree,       // a slot is free (or the acceptor has none)
        kFreed,      // the oldest session without a whole first message was closed to free one
        kShareFull,  // its share's slots are taken by sessions whose first bytes are being handled
        kAllFull,    // likewise for all the slots
    };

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
    // Whether a new connection of that address group (common/AddressGroup.h) finds a first-message slot,
    // when the acceptor has such slots: when its share's slots are full, the oldest session of the share
    // without a whole first message is closed in its place, and when all the slots are, the oldest of
    // all. Any thread.
    Slot takeFirstMessageSlot(const std::string& share);
    // Lists a session taken on, among those without a whole first message; returns how many are listed
    // now. Any thread.
    int add(IoSession* session);
    // The session's first whole message has come: it leaves those without one and, with first-message
    // slots set, counts against maxSessions, unless maxSessions of those are open already, which closes
    // it (logged) and gives false. False too when the session was closed before (its message is not to
    // be handed over). On the session's loop.
    [[nodiscard]] bool admitFirstMessage(IoSession* session);
    // When the oldest session without a whole first message that may be closed (not closed yet, no bytes
    // come and unhandled) was listed (FirstMessageQueue::addedAt), and closing it (counted in the log by
    // `why`); nothing and false when there is none. Any thread.
    std::optional<int64_t> oldestClosableSince() const;
    bool closeOldestWaiting(PortCloseLog::SilentEnd why);
    // How many sessions the registry has closed for want of a first message (at the limit, to make room)
    // that their loops have not ended yet: descriptors about to be given back. Any thread.
    int closingCount() const;
    // The sessions open but those: the descriptors the port holds for a while yet. Any thread.
    int holdingCount() const;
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

    // Has a loop run the sweep from bind until stopSweep: every kSweepTickMs (or idleSweepPeriodMs when
    // shorter) it closes the sessions without a whole first message beyond firstMessageLimitMs and
    // writes the log lines due; every idleSweepPeriodMs it closes the sessions idle beyond idleLimitMs.
    void startSweep();
    void stopSweep();

    static constexpr int kSweepTickMs = 1000;

private:
    // One tick of the sweep, on a loop.
    void sweep();
    // Shuts down the sessions without a whole first message beyond firstMessageLimitMs. Under m_mutex.
    void closeSilentLocked(int64_t now);
    // Shuts down the sessions idle beyond idleLimitMs (a player among them that left bytes unread is
    // logged). Under m_mutex.
    void closeIdleLocked(int64_t now);
    // The oldest session of `order` that may be closed to make room, or null; `order` lists sessions
    // without a whole first message. Under m_mutex.
    static IoSession* oldestClosable(const FirstMessageQueue::Order* order);
    // Takes the session out of those without a whole first message, shuts it down and counts it in the
    // log. Under m_mutex.
    void closeWaitingLocked(IoSession* session, PortCloseLog::SilentEnd why);

    NioSocketAcceptor& m_acceptor;
    PortCloseLog m_closeLog;
    mutable std::mutex m_mutex;
    std::vector<IoSession*> m_sessions;               // m_mutex; the sessions currently open
    std::unordered_map<std::string, int> m_openFrom;  // m_mutex; how many of them each peer address has
    // m_mutex; those of them that have not sent a whole first message and are not closed yet
    FirstMessageQueue m_waiting;
    int m_admitted = 0;  // m_mutex; those of them past their first message
    // m_mutex; those closed by closeWaitingLocked that their loops have not ended yet
    std::unordered_set<const IoSession*> m_closing;
    std::condition_variable m_sessionsEnded;  // with m_mutex: m_sessions became empty
    std::unique_ptr<LoopWatch> m_sweepTimer;  // a timer descriptor's watch, from bind until stop
    int m_ticksPerIdleSweep = 1;              // the sweep's loop's own
    int m_ticksToIdleSweep = 1;               // likewise
};
