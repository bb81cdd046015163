#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "netlib/SessionRef.h"

// The requests a connection has read and not answered yet, bounded: once either limit (requests, bytes)
// is reached the session's socket is not read until enough of them are answered. The protocol may also
// hold reading for a reason of its own (no thread to serve the requests yet), whatever the backlog;
// reading goes on once neither holds.
//
// One read may bring many small requests at once (a client that pipelines without reading its answers).
// A decoder that frames them one after another asks takesRequest before each; once it says no, the
// decoder keeps the rest as bytes and calls waitForRoom with what frames them again: reading waits, and
// as soon as an answer leaves room `resume` runs on the session's loop. Once its bytes hold no whole
// request the decoder calls framedAll, and reading goes on. So such a client makes the server hold at
// most the limits' worth of requests and one read of bytes.
//
// Threads: any, but the decoder's calls (takesRequest, waitForRoom, framedAll) come from the session's
// loop. The pause and resume are made under the backlog's lock, so that a resume never overtakes the
// pause of a later request.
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

    // The decoder's side (see above).
    bool takesRequest();
    void waitForRoom(std::function<void()> resume);
    void framedAll();

    // The most requests, and the most bytes of them, that were read and not answered at any one time.
    int mostRequests();
    int64_t mostBytes();

private:
    bool isFullLocked() const;
    void applyLocked();
    // Hands `resume` to the session's loop.
    void resumeFraming(std::function<void()> resume);

    const SessionRef m_session;
    const int m_maxRequests;
    const int64_t m_maxBytes;
    std::mutex m_mutex;
    int m_requests = 0;    // m_mutex
    int64_t m_bytes = 0;   // m_mutex
    int m_mostRequests = 0;   // m_mutex
    int64_t m_mostBytes = 0;  // m_mutex
    bool m_held = false;   // m_mutex
    // m_mutex: the decoder keeps requests it could not hand over (waitForRoom until framedAll), and
    // what frames them once there is room (empty once handed to the loop).
    bool m_framingWaits = false;
    std::function<void()> m_resume;
};
