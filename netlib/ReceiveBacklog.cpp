/*
 * Keeps a count of requests read and not yet answered, with their bytes, under one mutex. Every
 * change (take, giveBack, hold, release, waitForRoom, framedAll) ends in applyLocked, which
 * recomputes from scratch whether the session's reading pauses. A decoder that met a full backlog
 * leaves its resume here; the giveBack that first leaves room hands it to the session's worker.
 */
#include "netlib/ReceiveBacklog.h"

#include <algorithm>
#include <utility>

ReceiveBacklog::ReceiveBacklog(IoSession* session, int maxRequests, int64_t maxBytes)
    : m_session(session), m_maxRequests(maxRequests), m_maxBytes(maxBytes) {}

void ReceiveBacklog::take(int64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requests;
    m_bytes += bytes;
    m_mostRequests = std::max(m_mostRequests, m_requests);
    m_mostBytes = std::max(m_mostBytes, m_bytes);
    applyLocked();
    m_session->requestStarted();
}

void ReceiveBacklog::giveBack(int64_t bytes) {
    std::function<void()> resume;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_requests;
        m_bytes -= bytes;
        applyLocked();
        // Moved out under the lock, so only one giveBack hands it over. Example: with maxRequests
        // 4 and 4 held, the answer that brings 3 runs it.
        if (m_resume && !isFullLocked()) {
            resume = std::move(m_resume);
            m_resume = nullptr;
        }
    }
    // Run after the lock is released, so the handed-over resume never runs while m_mutex is held.
    if (resume) resumeFraming(std::move(resume));
    m_session->requestAnswered();
}

void ReceiveBacklog::hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
    applyLocked();
}

void ReceiveBacklog::release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = false;
    applyLocked();
}

bool ReceiveBacklog::takesRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !isFullLocked();
}

void ReceiveBacklog::waitForRoom(std::function<void()> resume) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_framingWaits = true;
        applyLocked();
        // m_framingWaits stays set when resume runs at once, so reading stays paused until
        // framedAll.
        if (isFullLocked()) {
            m_resume = std::move(resume);
            return;
        }
    }
    // An answer left room since the decoder asked.
    resumeFraming(std::move(resume));
}

void ReceiveBacklog::framedAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_framingWaits = false;
    m_resume = nullptr;
    applyLocked();
}

int ReceiveBacklog::mostRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostRequests;
}

int64_t ReceiveBacklog::mostBytes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mostBytes;
}

// Either limit is enough: with maxBytes 1000, a single request of 1000 bytes fills it.
bool ReceiveBacklog::isFullLocked() const { return m_requests >= m_maxRequests || m_bytes >= m_maxBytes; }

void ReceiveBacklog::applyLocked() {
    // Reading resumes only when the hold, a waiting decoder and the limits all allow it.
    if (m_held || m_framingWaits || isFullLocked()) {
        m_session->pauseReceive();
    } else {
        m_session->resumeReceive();
    }
}

void ReceiveBacklog::resumeFraming(std::function<void()> resume) { m_session->runOnWorker(std::move(resume)); }
