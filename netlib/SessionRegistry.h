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

#include "common/RateLimitedLog.h"
#include "netlib/EventLoops.h"
#include "netlib/PortCloseLog.h"
#include "netlib/SessionQueue.h"

class IoSession;
class NioSocketAcceptor;
class SessionRef;

// The sessions of one port that are open, from their acceptance until their loop ends them; those of
// them that have not handed the protocol a whole first message yet, oldest first, and those past it,
// longest idle first (SessionQueue); and the sweep that shuts down those silent too long and those idle
// too long. The handler, the limits and the slots are the acceptor's, read as they are used.
//
// A session without a whole first message is what a peer holds for nothing, so it is the one that gives
// way: to a newer connection when the port's slots for such sessions are full, to any connection while
// descriptors are short (DescriptorShortage), the oldest first. One whose first bytes have come and are
// not handled yet (IoSession::hasUnhandledBytes) has spoken and is left to be read.
//
// With first-message slots, the sessions past their first message are bounded by maxSessions, and those
// of one address group by maxSessionsPerAddress, as a newcomer's first message comes: when its group's
// sessions are full, the session of the group idle longest gives way to it, and when the port's are, the
// one of all idle longest. Idle means that it has no request in progress: none read and not answered
// (IoSession::hasRequestInProgress), no bytes come and unhandled, nothing queued to send, no reply
// waiting (IoSession::keepOpenUntil); so a peer that keeps many connections and sends a request on
// each now and then cannot keep this machine's programs out. Only when none is idle is the newcomer
// closed. The lines about the sessions closed so are counted per address group (PortCloseLog).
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
    // slots set, counts against maxSessions and its group's maxSessionsPerAddress; when either is full,
    // the session idle longest (of the group when its share is full) is closed in its favour, and when
    // none is idle it is closed itself (logged) and gives false. False too when the session was closed
    // before (its message is not to be handed over). On the session's loop.
    [[nodiscard]] bool admitFirstMessage(IoSession* session);
    // A later whole message, or the answer to the session's last request in progress: with first-message
    // slots set, the session is the most recently active of those past their first message. Any thread.
    void noteActivity(IoSession* session);
    // When the oldest session without a whole first message that may be closed (not closed yet, no bytes
    // come and unhandled) was listed (FirstMessageQueue::addedAt), and closing it (counted in the log by
    // `why`); nothing and false when there is none. Any thread.
    std::optional<int64_t> oldestClosableSince() const;
    bool closeOldestWaiting(PortCloseLog::SilentEnd why);
    // While descriptors are short (DescriptorShortage), when the oldest session of that address group was
    // listed (or last renewed), with or without a whole first message; and ending it, whatever it is doing
    // (IoSession::endForDescriptors: at once, or at its loop's next step while its lock is taken), counted
    // as closing from then on and in the log by `why`, with what the group held (`held`), the bound of the
    // ports and the group's share. Every session of the group is a candidate, however many there are.
    // Nothing and false when the group has none. Any thread.
    std::optional<int64_t> oldestOfGroupSince(const std::string& share) const;
    bool endOldestOfGroup(const std::string& share, PortCloseLog::ShortEnd why, int held, int bound, int groupShare);
    // A connection of that address group was closed as it was taken, for want of descriptors: counted in
    // the log. Any thread.
    void refusedForDescriptors(const std::string& share, DescriptorShortage::Refusal refusal, int held, int groupShare);
    // How many sessions the registry has closed for want of a first message (at the limit, to make room)
    // or ended for descriptors that their loops have not ended yet: descriptors about to be given back.
    // Any thread.
    int closingCount() const;
    // The sessions open but those: the descriptors the port holds for a while yet. Any thread.
    int holdingCount() const;
    // Ends the session: unlisted, its connection ended, the protocol told (sessionClosed) and the
    // session's own hold let go of (IoSession::endLife). On the session's loop, or where it was taken on
    // when its loop could not watch it.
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
    // shorter) it closes the sessions without a whole first message beyond firstMessageLimitMs, has the
    // address groups over their share give back what they hold beyond it while descriptors are short
    // (DescriptorShortage::holdShares) and writes the log lines due; every idleSweepPeriodMs it closes the
    // sessions idle beyond idleLimitMs.
    void startSweep();
    void stopSweep();

    static constexpr int kSweepTickMs = 1000;
    // The most sessions looked at for one to close to make room.
    static constexpr int kMostLookedAt = 64;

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
    static IoSession* oldestClosable(const SessionQueue::Order* order);
    // The first session of `order`, within the first kMostLookedAt, that is not closed and `closable`
    // says may be closed; null when there is none.
    template <class Closable>
    static IoSession* firstClosable(const SessionQueue::Order* order, Closable closable);
    // The session of `order` idle longest (see above), or null; `order` lists sessions past their first
    // message. Under m_mutex.
    static IoSession* longestIdle(const SessionQueue::Order* order, int64_t now);
    // Makes room for the session's first message: true when there is room, or a session idle longest was
    // closed to make it. Under m_mutex.
    bool roomForAdmissionLocked(const std::string& share, bool* shareFull);
    // Takes the session out of those without a whole first message, shuts it down and counts it in the
    // log. Under m_mutex.
    void closeWaitingLocked(IoSession* session, PortCloseLog::SilentEnd why);
    // The session, closed to make room, no longer counts as holding its descriptor (holdingCount, its
    // address group's count); its loop ends it soon. Under m_mutex.
    void markClosingLocked(IoSession* session);
    // The oldest session of the group across those without a whole first message and those past it, or
    // null. Under m_mutex.
    IoSession* oldestOfGroupLocked(const std::string& share) const;

    NioSocketAcceptor& m_acceptor;
    PortCloseLog m_closeLog;
    RateLimitedLog m_crowdedLog{1000};  // a newcomer of an address group whose sessions are all busy
    mutable std::mutex m_mutex;
    std::vector<IoSession*> m_sessions;               // m_mutex; the sessions currently open
    std::unordered_map<std::string, int> m_openFrom;  // m_mutex; how many of them each peer address has
    // m_mutex; those of them that have not sent a whole first message and are not closed yet
    SessionQueue m_waiting;
    // m_mutex; those of them past their first message and not closed to make room, in the order of
    // their last activity (noteActivity)
    SessionQueue m_admitted;
    // m_mutex; those closed by closeWaitingLocked or ended for descriptors (endOldestOfGroup) that their
    // loops have not ended yet
    std::unordered_set<const IoSession*> m_closing;
    std::condition_variable m_sessionsEnded;  // with m_mutex: m_sessions became empty
    std::unique_ptr<LoopWatch> m_sweepTimer;  // a timer descriptor's watch, from bind until stop
    int m_ticksPerIdleSweep = 1;              // the sweep's loop's own
    int m_ticksToIdleSweep = 1;               // likewise
};
