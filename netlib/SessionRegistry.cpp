#include "netlib/SessionRegistry.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/LazyDeleteObjectManager.h"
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
    return static_cast<int>(m_sessions.size() - m_withoutMessage.size());
}

int SessionRegistry::countWithoutMessage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_withoutMessage.size());
}

int SessionRegistry::countWithoutMessageFrom(const std::string& address) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return countOf(m_withoutMessageFrom, address);
}

int SessionRegistry::add(IoSession* session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.push_back(session);
    ++m_openFrom[session->getRemoteIp()];
    if (m_acceptor.firstMessageSlots > 0 && !session->hasWholeMessage()) {
        m_withoutMessage.insert(session);
        ++m_withoutMessageFrom[session->getRemoteIp()];
    }
    return static_cast<int>(m_sessions.size());
}

bool SessionRegistry::admitFirstMessage(IoSession* session) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (session->hasWholeMessage()) return true;
        // A session refused here already may still be handed the next message of the same receive.
        if (session->isClosed()) return false;
        const bool inSlot = m_withoutMessage.count(session) != 0;
        if (!inSlot || static_cast<int>(m_sessions.size() - m_withoutMessage.size()) < m_acceptor.maxSessions) {
            leaveFirstMessageSlot(session);
            session->noteWholeMessage();
            return true;
        }
    }
    netLog(4, "exceed the max socket %d on port %d", m_acceptor.maxSessions, m_acceptor.getPort());
    session->clearWriteQueue();
    session->shutdownSocket();
    return false;
}

void SessionRegistry::leaveFirstMessageSlot(IoSession* session) {
    if (m_withoutMessage.erase(session) == 0) return;
    const auto from = m_withoutMessageFrom.find(session->getRemoteIp());
    if (from != m_withoutMessageFrom.end() && --from->second == 0) m_withoutMessageFrom.erase(from);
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
            leaveFirstMessageSlot(session);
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
        LazyDeleteObjectManager::getInstance()->add(session);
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

void SessionRegistry::startIdleSweep() {
    // The idle sweep is a periodic timer that one of the loops reads.
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int64_t periodMs = std::max(1, m_acceptor.idleSweepPeriodMs);
    itimerspec period{};
    period.it_interval.tv_sec = periodMs / 1000;
    period.it_interval.tv_nsec = periodMs % 1000 * 1000000;
    period.it_value = period.it_interval;
    auto sweep = std::make_unique<LoopWatch>([this, timer] {
        uint64_t expirations = 0;
        if (::read(timer, &expirations, sizeof(expirations)) == sizeof(expirations)) sweepIdleSessions();
    });
    if (timer == -1 || timerfd_settime(timer, 0, &period, nullptr) != 0 || !m_acceptor.loops().watch(*sweep, timer)) {
        netLog(4, "port %d: the idle sweep could not be set up (%s)", m_acceptor.getPort(), std::strerror(errno));
        if (timer != -1) ::close(timer);
    } else {
        m_sweepTimer = std::move(sweep);
    }
}

void SessionRegistry::stopIdleSweep() {
    if (m_sweepTimer) {
        m_acceptor.loops().unwatch(*m_sweepTimer);
        ::close(m_sweepTimer->fd);
        m_sweepTimer.reset();
    }
}

bool SessionRegistry::isSilentTooLong(const IoSession& session, int64_t now) const {
    return m_acceptor.firstMessageLimitMs > 0 && !session.hasWholeMessage() &&
           now - session.getAcceptedTick() > m_acceptor.firstMessageLimitMs;
}

void SessionRegistry::sweepIdleSessions() {
    int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
        if (isSilentTooLong(**it, now) && !(*it)->isClosed()) {
            netLog(2, "client %s sent no whole request within %d ms on port %d; the connection is closed",
                   (*it)->getRemoteIpForLog().c_str(), m_acceptor.firstMessageLimitMs, m_acceptor.getPort());
            (*it)->shutdownSocket();
            continue;
        }
        // A session whose reply waits for something (a piece being cut) is not idle until that wait ends.
        if (now - (*it)->getLastIoTime() > m_acceptor.idleLimitMs && now >= (*it)->keepOpenUntilTick()) {
            if ((*it)->keepOpenUntilTick() != 0) {
                netLog(2, "the reply to %s on port %d waited beyond its time-out; the connection is closed",
                       (*it)->getRemoteIpForLog().c_str(), m_acceptor.getPort());
            }
            // The shutdown wakes the session's receive side, whose loop then ends the session.
            (*it)->shutdownSocket();
        }
    }
}
