/*
 * Gates a repeated line by time, handing the held-back count on to the line that is let through.
 */
#include "common/RateLimitedLog.h"

#include "platform/Clock.h"

std::optional<uint64_t> RateLimitedLog::due() {
    const int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    // With a period of 1000 ms, calls at 0, 400 and 1200 pass, are held back, then pass returning
    // 1.
    if (m_written && now - m_lastMs < m_periodMs) {
        ++m_heldBack;
        return std::nullopt;
    }
    m_written = true;
    m_lastMs = now;
    const uint64_t heldBack = m_heldBack;
    m_heldBack = 0;
    return heldBack;
}
