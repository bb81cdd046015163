#pragma once

#include <cstdint>
#include <mutex>

#include "netlib/SessionRef.h"

// The requests a connection has read and not answered yet, bounded: once either limit (requests, bytes)
// is reached the session's socket is not read until enough of them are answered, so a client that sends
// without reading its answers holds at most the limits plus one read of the server's memory. The
// protocol may also hold reading for a reason of its own (no thread to serve the requests yet), whatever
// the backlog; reading goes on once neither holds.
//
// Threads: any. The pause and resume are made under the backlog's lock, so that a resume never
// overtakes the pause of a later request.
class ReceiveBacklog {
public:
    // The session is held (SessionRef) as long as the backlog.
    ReceiveBacklog(IoSession* session, int maxRequests, int64_t maxBytes);
    ReceiveBacklog(const ReceiveBacklog&) = delete;
    ReceiveBacklog& operator=(const ReceiveBacklog&) = delete;

    // A request of that many bytes was read: counted until giveBack.
    void take(int64_t bytes);
    // That request was answered (or dropped).
    void giveBack(int64_t bytes);
    // Reading waits, whatever the backlog, from hold until release.
    void hold();
    void release();

private:
    void applyLocked();

    const SessionRef m_session;
    const int m_maxRequests;
    const int64_t m_maxBytes;
    std::mutex m_mutex;
    int m_requests = 0;    // m_mutex
    int64_t m_bytes = 0;   // m_mutex
    bool m_held = false;   // m_mutex
};
