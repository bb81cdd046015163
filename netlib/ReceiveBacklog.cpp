#include "netlib/ReceiveBacklog.h"

ReceiveBacklog::ReceiveBacklog(IoSession* session, int maxRequests, int64_t maxBytes)
    : m_session(session), m_maxRequests(maxRequests), m_maxBytes(maxBytes) {}

void ReceiveBacklog::take(int64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requests;
    m_bytes += bytes;
    applyLocked();
}

void ReceiveBacklog::giveBack(int64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_requests;
    m_bytes -= bytes;
    applyLocked();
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

void ReceiveBacklog::applyLocked() {
    if (m_held || m_requests >= m_maxRequests || m_bytes >= m_maxBytes) {
        m_session->pauseReceive();
    } else {
        m_session->resumeReceive();
    }
}
