#include "netlib/SessionRegistry.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "netlib/ClientFileCharge.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRef.h"
#include "platform/Clock.h"

namespace {

int countOf(const std::unordered_map<std::string, int>& counts, const std::string& address) {
    const auto found = counts.find(address);
    return found == counts.end() ? 0 : found->second;
}

}  // namespace

SessionRegistry::SessionRegistry(NioSocketAcceptor& acceptor) : m_acceptor(acceptor) {}

int SessionRegistry::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sessions.size());
}

int SessionRegistry::countFrom(const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return countOf(m_openFrom, address);
}

int SessionRegistry::countTowardsMax() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acceptor.firstMessageSlots > 0 ? static_cast<int>(m_admitted.size()) : static_cast<int>(m_sessions.size());
}

SessionRegistry::Slot SessionRegistry::takeFirstMessageSlot(const std::string& share) {
    const int slots = m_acceptor.firstMessageSlots;
    if (slots <= 0) return Slot::kFree;
    const int perShare = m_acceptor.firstMessageSlotsPerAddress;
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool shareFull = perShare > 0 && static_cast<int>(m_waiting.countOf(share)) >= perShare;
    if (!shareFull && static_cast<int>(m_waiting.size()) < slots) return Slot::kFree;
    IoSession* oldest = oldestClosable(shareFull ? m_waiting.inOrderOf(share) : &m_waiting.inOrder());
    if (oldest == nullptr) return shareFull ? Slot::kShareFull : Slot::kAllFull;
    closeWaitingLocked(oldest, PortCloseLog::kForNewer);
    return Slot::kFreed;
}

int SessionRegistry::add(IoSession* session) {
    const std::string& share = session->addressGroup();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.push_back(session);
    ++m_openFrom[session->getRemoteIp()];
    m_acceptor.loops().shortage().addresses()->add(share, 1);
    if (session->hasWholeMessage()) {
        m_admitted.add(session, share);
    } else {
        m_waiting.add(session, share);
    }
    return static_cast<int>(m_sessions.size());
}

bool SessionRegistry::admitFirstMessage(IoSession* session) {
    bool shareFull = false;
    std::string share;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (session->hasWholeMessage()) return true;
        // Closed already: refused here before (the next message of the same receive may still come), or
        // closed to make room, or by the sweep (which shut it down under this lock).
        if (session->isClosed()) return false;
        share = session->addressGroup();
        if (m_acceptor.firstMessageSlots <= 0 || roomForAdmissionLocked(share, &shareFull)) {
            // Listed, as every session the port took on is.
            if (m_waiting.remove(session)) m_admitted.add(session, share);
            session->noteWholeMessage();
            return true;
        }
    }
    if (!shareFull) {
        netLog(4, "exceed the max socket %d on port %d", m_acceptor.maxSessions, m_acceptor.getPort());
    } else if (const std::optional<uint64_t> heldBack = m_crowdedLog.due()) {
        netLog(3, "client %s has %d sessions on port %d past their first request, the most one address may have, "
                  "and none of them is idle; its new connection is closed (%llu more since the last such line)",
               share.c_str(), m_acceptor.maxSessionsPerAddress, m_acceptor.getPort(),
               static_cast<unsigned long long>(*heldBack));
    }
    session->clearWriteQueue();
    session->shutdownSocket();
    return false;
}

bool SessionRegistry::roomForAdmissionLocked(const std::string& share, bool* shareFull) {
    const int perShare = m_acceptor.maxSessionsPerAddress;
    *shareFull = perShare > 0 && static_cast<int>(m_admitted.countOf(share)) >= perShare;
    const bool portFull = static_cast<int>(m_admitted.size()) >= m_acceptor.maxSessions;
    if (!*shareFull && !portFull) return true;
    IoSession* idle = longestIdle(*shareFull ? m_admitted.inOrderOf(share) : &m_admitted.inOrder(), platform::nowMs());
    if (idle == nullptr) return false;
    m_closeLog.idleClosed(m_admitted.shareOf(idle), *shareFull ? PortCloseLog::kShareFull : PortCloseLog::kPortFull);
    // No longer counted: its loop ends it as the shutdown reaches it.
    m_admitted.remove(idle);
    idle->shutdownSocket();
    return true;
}

void SessionRegistry::noteActivity(IoSession* session) {
    if (m_acceptor.firstMessageSlots <= 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_admitted.renew(session);
}

template <class Closable>
IoSession* SessionRegistry::firstClosable(const SessionQueue::Order* order, Closable closable) {
    if (order == nullptr) return nullptr;
    // Looked past up to a bound, so that a long row of sessions that may not be closed costs little.
    int lookedAt = 0;
    for (IoSession* session : *order) {
        if (++lookedAt > kMostLookedAt) break;
        if (!session->isClosed() && closable(*session)) return session;
    }
    return nullptr;
}

IoSession* SessionRegistry::oldestClosable(const SessionQueue::Order* order) {
    // Sessions whose first bytes have come and are not handled yet have spoken: a burst of connections
    // taken in one round, say, which their loops have yet to read, or one whose loop is reading it now.
    return firstClosable(order, [](const IoSession& session) { return !session.hasUnhandledBytes(); });
}

IoSession* SessionRegistry::longestIdle(const SessionQueue::Order* order, int64_t now) {
    return firstClosable(order, [now](const IoSession& session) {
        return !session.hasUnhandledBytes() && !session.hasRequestInProgress() && session.getQueuedBytes() == 0 &&
               session.getQueuedFileBytes() == 0 && !session.isSending() && session.keepOpenUntilTick() <= now;
    });
}

std::optional<int64_t> SessionRegistry::oldestClosableSince() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const IoSession* oldest = oldestClosable(&m_waiting.inOrder());
    if (oldest == nullptr) return std::nullopt;
    return m_waiting.addedAt(oldest);
}

bool SessionRegistry::closeOldestWaiting(PortCloseLog::SilentEnd why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IoSession* oldest = oldestClosable(&m_waiting.inOrder());
    if (oldest == nullptr) return false;
    closeWaitingLocked(oldest, why);
    return true;
}

int SessionRegistry::closingCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_closing.size());
}

int SessionRegistry::holdingCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sessions.size() - m_closing.size());
}

void SessionRegistry::closeWaitingLocked(IoSession* session, PortCloseLog::SilentEnd why) {
    m_closeLog.silentClosed(m_waiting.shareOf(session), why);
    m_waiting.remove(session);
    markClosingLocked(session);
    // Its loop ends it as the shutdown reaches it; it is no longer counted among those without a message.
    session->shutdownSocket();
}

void SessionRegistry::markClosingLocked(IoSession* session) {
    if (!m_closing.insert(session).second) return;
    m_acceptor.loops().shortage().addresses()->add(session->addressGroup(), -1);
    session->clientFiles()->giveBack();
}

IoSession* SessionRegistry::oldestOfGroupLocked(const std::string& share) const {
    // The first of the group in each queue is its oldest there; every session listed may be ended, so no
    // other is looked at.
    const SessionQueue::Order* waiting = m_waiting.inOrderOf(share);
    const SessionQueue::Order* admitted = m_admitted.inOrderOf(share);
    if (waiting == nullptr) return admitted == nullptr ? nullptr : admitted->front();
    if (admitted == nullptr) return waiting->front();
    IoSession* first = waiting->front();
    IoSession* second = admitted->front();
    return m_waiting.addedAt(first) <= m_admitted.addedAt(second) ? first : second;
}

std::optional<int64_t> SessionRegistry::oldestOfGroupSince(const std::string& share) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const IoSession* oldest = oldestOfGroupLocked(share);
    if (oldest == nullptr) return std::nullopt;
    return m_waiting.contains(oldest) ? m_waiting.addedAt(oldest) : m_admitted.addedAt(oldest);
}

bool SessionRegistry::endOldestOfGroup(const std::string& share, PortCloseLog::ShortEnd why, int held, int bound,
                                       int groupShare) {
    std::lock_guard<std::mutex> lock(m_mutex);
    IoSession* oldest = oldestOfGroupLocked(share);
    if (oldest == nullptr) return false;
    // One its protocol closed already ends soon anyway: it is counted as given back, not told as closed.
    const bool open = !oldest->isClosed() || oldest->isDraining();
    if (!m_waiting.remove(oldest)) m_admitted.remove(oldest);
    markClosingLocked(oldest);
    oldest->endForDescriptors();
    if (open) m_closeLog.shortClosed(share, why, held, bound, groupShare);
    return true;
}

void SessionRegistry::refusedForDescriptors(const std::string& share, DescriptorShortage::Refusal refusal, int held,
                                            int groupShare) {
    const PortCloseLog::ShortEnd why = refusal == DescriptorShortage::Refusal::kShareHeld ? PortCloseLog::kShareHeld
                                       : refusal == DescriptorShortage::Refusal::kNoRoom  ? PortCloseLog::kNoRoom
                                                                                          : PortCloseLog::kBoundHeld;
    m_closeLog.shortClosed(share, why, held, -1, groupShare);
}

void SessionRegistry::closeSession(IoSession* session) {
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = std::find(m_sessions.begin(), m_sessions.end(), session);
        if (found != m_sessions.end()) {
            m_sessions.erase(found);
            const auto from = m_openFrom.find(session->getRemoteIp());
            if (from != m_openFrom.end() && --from->second == 0) m_openFrom.erase(from);
            if (!m_admitted.remove(session)) m_waiting.remove(session);
            // One closed to make room was no longer counted with its address group.
            if (m_closing.erase(session) == 0) {
                m_acceptor.loops().shortage().addresses()->add(session->addressGroup(), -1);
            }
            listed = true;
            if (m_sessions.empty()) m_sessionsEnded.notify_all();
        }
    }
    session->endConnection();
    m_acceptor.loops().forget(session);
    if (listed) {
        if (IoHandler* handler = m_acceptor.handler) {
            try {
                handler->sessionClosed(session);
            } catch (...) {
                netLog(3, "closing the session of %s on port %d: %s", session->getRemoteIpForLog().c_str(),
                       m_acceptor.getPort(), currentExceptionText());
            }
        }
        session->clearWriteQueue();
        session->endLife();
    }
}

void SessionRegistry::failSession(IoSession* session, const char* stage, const char* reason) {
    netLog(3, "%s the session of %s on port %d failed: %s; the session is closed", stage,
           session->getRemoteIpForLog().c_str(), m_acceptor.getPort(), reason);
    session->clearWriteQueue();
    session->shutdownSocket();
}

std::vector<SessionRef> SessionRegistry::openSessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SessionRef> open;
    for (IoSession* session : m_sessions) open.emplace_back(session);
    return open;
}

void SessionRegistry::endAll() {
    // The loops end each session once its shutdown reaches them (a shut-down socket is always reported).
    std::unique_lock<std::mutex> lock(m_mutex);
    for (IoSession* session : m_sessions) session->shutdownSocket();
    if (!m_sessionsEnded.wait_for(lock, std::chrono::seconds(10), [this] { return m_sessions.empty(); })) {
        netLog(4, "port %d stopped with %d sessions its loops did not end", m_acceptor.getPort(),
               static_cast<int>(m_sessions.size()));
    }
}

void SessionRegistry::startSweep() {
    // The sweep is a periodic timer that one of the loops reads. Sessions without a whole first message
    // are looked at every tick, which costs only those that are due (they are in the order of their
    // acceptance); the idle ones, which means looking at every session, every idleSweepPeriodMs.
    const int idlePeriodMs = std::max(1, m_acceptor.idleSweepPeriodMs);
    const int64_t tickMs = std::min(idlePeriodMs, kSweepTickMs);
    m_ticksPerIdleSweep = static_cast<int>(std::max<int64_t>(1, idlePeriodMs / tickMs));
    m_ticksToIdleSweep = m_ticksPerIdleSweep;
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec period{};
    period.it_interval.tv_sec = tickMs / 1000;
    period.it_interval.tv_nsec = tickMs % 1000 * 1000000;
    period.it_value = period.it_interval;
    auto sweepWatch = std::make_unique<LoopWatch>([this, timer] {
        uint64_t expirations = 0;
        if (::read(timer, &expirations, sizeof(expirations)) == sizeof(expirations)) sweep();
    });
    if (timer == -1 || timerfd_settime(timer, 0, &period, nullptr) != 0 ||
        !m_acceptor.loops().watch(*sweepWatch, timer)) {
        netLog(4, "port %d: the idle sweep could not be set up (%s)", m_acceptor.getPort(), std::strerror(errno));
        if (timer != -1) ::close(timer);
    } else {
        m_sweepTimer = std::move(sweepWatch);
    }
}

void SessionRegistry::stopSweep() {
    if (m_sweepTimer) {
        m_acceptor.loops().unwatch(*m_sweepTimer);
        ::close(m_sweepTimer->fd);
        m_sweepTimer.reset();
    }
}

void SessionRegistry::sweep() {
    const int64_t now = platform::nowMs();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closeSilentLocked(now);
        if (--m_ticksToIdleSweep <= 0) {
            m_ticksToIdleSweep = m_ticksPerIdleSweep;
            closeIdleLocked(now);
        }
    }
    // Outside this port's lock, which the shortage takes after its own.
    m_acceptor.loops().shortage().holdShares();
    m_closeLog.writeDue(m_acceptor.getPort(), m_acceptor.firstMessageLimitMs, m_acceptor.idleLimitMs,
                        m_acceptor.maxSessions, m_acceptor.maxSessionsPerAddress);
}

void SessionRegistry::closeSilentLocked(int64_t now) {
    const int limitMs = m_acceptor.firstMessageLimitMs;
    if (limitMs <= 0) return;
    while (m_waiting.size() > 0) {
        IoSession* oldest = m_waiting.inOrder().front();
        if (now - oldest->getAcceptedTick() <= limitMs) break;
        if (oldest->isClosed()) {
            m_waiting.remove(oldest);  // closed by its protocol (a wrong key, say), and ended soon by its loop
        } else {
            closeWaitingLocked(oldest, PortCloseLog::kAtLimit);
        }
    }
}

void SessionRegistry::closeIdleLocked(int64_t now) {
    for (IoSession* session : m_sessions) {
        // A session whose reply waits for something (a piece being cut) is not idle until that wait ends.
        // The wait is read before the activity, which its end notes first (IoSession::keepOpenUntil).
        const int64_t keepOpenUntil = session->keepOpenUntilTick();
        const int64_t quietMs = now - session->getLastIoTime();
        // From half the limit on, each sweep counts what the socket still holds for the peer, so that one
        // that reads a large send buffer slowly is seen reading by the time the limit comes.
        if (quietMs <= m_acceptor.idleLimitMs / 2 || session->peerReadSinceLastLook(now)) continue;
        if (quietMs <= m_acceptor.idleLimitMs || now < keepOpenUntil) continue;
        // A player that reads nothing has lost its video long ago and would go without a word otherwise;
        // one that was sent nothing (its stream has ended) has nothing to say, nor has one closed already
        // (ending as it drains, say).
        const bool unread =
            session->getQueuedBytes() > 0 || session->getQueuedFileBytes() > 0 || session->isSending();
        const bool closedBefore = session->isClosed();
        // The shutdown wakes the session's receive side, whose loop then ends the session (one that drains
        // too). A session whose loop is inside its send (held, it may be, by a disk that does not answer)
        // is looked at again by the next sweep: waiting for it here would hold this loop and, through
        // this lock, the port's accepting and the server's stop.
        std::string player;
        if (!session->shutdownSocketUnlessSending(player)) continue;
        if (keepOpenUntil != 0) {
            netLog(2, "the reply to %s on port %d waited beyond its time-out; the connection is closed",
                   session->getRemoteIpForLog().c_str(), m_acceptor.getPort());
        }
        if (unread && !closedBefore && !player.empty()) {
            m_closeLog.stalledPlayerClosed(session->addressGroup(), player, quietMs);
        }
    }
}
