#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "netlib/CountedRef.h"
#include "netlib/IoSession.h"
#include "platform/Clock.h"

// A counted reference to a session: while one exists, deferred deletion keeps the session allocated,
// however long after its end. Whatever may still use a session after it closed (a reply waiting for
// another program, a job on a pool, a player a stream still lists) holds one instead of a raw pointer;
// writes to an ended session are dropped, so the holder needs no check before it writes.
class SessionRef : public CountedRef<IoSession> {
public:
    using CountedRef<IoSession>::CountedRef;
};

// For as long as it lives, the session's reply waits for something that may take up to `waitMs` (a
// piece being cut, another program's answer): the idle sweep leaves the session open until then. Waits
// nest (a question inside a job that waits already): the inner one never shortens the outer, and the
// outer one holds again once the inner ends. The wait holds the session: it may end after the session
// did (a job's callbacks dropped by a delivery line that ended meanwhile).
class SessionWait {
public:
    SessionWait(IoSession* session, int64_t waitMs)
        : m_session(session), m_outerUntil(session->keepOpenUntilTick()) {
        m_session->keepOpenUntil(std::max(m_outerUntil, platform::nowMs() + waitMs));
    }
    ~SessionWait() { m_session->keepOpenUntil(m_outerUntil); }
    SessionWait(const SessionWait&) = delete;
    SessionWait& operator=(const SessionWait&) = delete;

private:
    const SessionRef m_session;
    const int64_t m_outerUntil;  // the wait that held before this one (0: none)
};
