/*
 * setAside and keepAfterRead append sessions to m_listed and set the next turn's time. takeSlice
 * swaps that list into m_turn once the time has come and hands the turn out in slices, and drop
 * takes an ending session out of both. The session's m_batchListed flag marks it as listed or in a
 * turn, so it is listed once.
 */
#include "netlib/BatchedReads.h"

#include <algorithm>

#include "netlib/IoSession.h"

void BatchedReads::setAside(IoSession* session) {
    if (session->m_batchListed) return;
    session->m_batchListed = true;
    session->m_quietTurns = 0;
    m_listed.push_back(session);
    setTurn();
}

int BatchedReads::msUntilTurn(Clock::time_point now) const {
    if (m_turnNext < m_turn.size()) return 0;
    if (!m_turnSet) return -1;
    if (m_turnAt <= now) return 0;
    // Rounded up: a wait that ended a little before the turn would only wait again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(m_turnAt - now).count());
}

void BatchedReads::takeSlice(Clock::time_point now, std::vector<IoSession*>& slice) {
    slice.clear();
    // A new turn begins only after the last one has been handed out in full.
    if (m_turnNext == m_turn.size() && m_turnSet && m_turnAt <= now) {
        // The sessions stay marked as listed while the turn holds them, until each is kept or released.
        m_turn.clear();
        m_turn.swap(m_listed);
        m_turnNext = 0;
        m_lastTurn = now;
        m_turnSet = false;
    }
    const size_t end = std::min(m_turn.size(), m_turnNext + kSliceSessions);
    slice.assign(m_turn.begin() + static_cast<std::ptrdiff_t>(m_turnNext), m_turn.begin() + static_cast<std::ptrdiff_t>(end));
    m_turnNext = end;
}

bool BatchedReads::keepAfterRead(IoSession* session, bool hadBytes) {
    if (!session->m_batchListed) return false;  // it ended during its read
    // With kQuietTurns at 2: a read with no bytes after one with bytes makes the count 1 and keeps
    // the session; a second such read makes it 2 and lets it go.
    session->m_quietTurns = hadBytes ? 0 : session->m_quietTurns + 1;
    if (session->m_quietTurns >= kQuietTurns) {
        session->m_batchListed = false;
        return false;
    }
    m_listed.push_back(session);
    setTurn();
    return true;
}

void BatchedReads::release(IoSession* session) { session->m_batchListed = false; }

void BatchedReads::drop(IoSession* session) {
    if (!session->m_batchListed) return;
    session->m_batchListed = false;
    m_listed.erase(std::remove(m_listed.begin(), m_listed.end(), session), m_listed.end());
    // Only the unread part of the turn is searched; a session already handed out finds its flag
    // cleared in keepAfterRead.
    const auto unread = m_turn.begin() + static_cast<std::ptrdiff_t>(m_turnNext);
    m_turn.erase(std::remove(unread, m_turn.end(), session), m_turn.end());
}

void BatchedReads::setTurn() {
    if (m_turnSet) return;
    m_turnSet = true;
    m_turnAt = m_lastTurn + m_interval;
}
