#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

// Lets a repeated log line through at most once per period and counts the ones held back, so that a
// flood (thousands of refused requests a second) costs one line a second. Safe from any thread.
class RateLimitedLog {
public:
    explicit RateLimitedLog(int64_t periodMs) : m_periodMs(periodMs) {}

    // When a line may be written now: how many were held back since the last one; otherwise nothing
    // (the line is counted as held back).
    [[nodiscard]] std::optional<uint64_t> due();

private:
    const int64_t m_periodMs;
    std::mutex m_mutex;
    bool m_written = false;   // m_mutex
    int64_t m_lastMs = 0;     // m_mutex
    uint64_t m_heldBack = 0;  // m_mutex
};
