/*
 * Gates log lines per key. A set says which keys were written within the period, and a deque in
 * write order says when each one was written. due first drops the expired keys, then decides.
 */
#include "common/RateLimitedLogPerKey.h"

#include "platform/Clock.h"

std::optional<uint64_t> RateLimitedLogPerKey::due(const std::string& key) {
    const int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    forgetExpired(now);
    // A full table holds back even a new key. A key already in the set is held back until
    // forgetExpired erases it.
    if (m_recent.size() >= kMaxKeys || !m_recent.insert(key).second) {
        ++m_heldBack;
        return std::nullopt;
    }
    m_writtenOrder.emplace_back(now, key);
    const uint64_t heldBack = m_heldBack;
    m_heldBack = 0;
    return heldBack;
}

void RateLimitedLogPerKey::forgetExpired(int64_t now) {
    // Pruning stops at the first entry still within its period.
    while (!m_writtenOrder.empty() && now - m_writtenOrder.front().first >= m_periodMs) {
        m_recent.erase(m_writtenOrder.front().second);
        m_writtenOrder.pop_front();
    }
}
