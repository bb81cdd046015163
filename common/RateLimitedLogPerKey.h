#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

// Lets a repeated log line about one key (a peer address) through at most once per period for that key,
// and counts the lines held back. The keys remembered are bounded: a key is forgotten once its period
// has passed, and while kMaxKeys keys are remembered a line about another key is held back too, so that
// a peer with many addresses (an IPv6 prefix) can neither flood the log nor grow the table. Safe from
// any thread.
class RateLimitedLogPerKey {
public:
    static constexpr size_t kMaxKeys = 4096;

    explicit RateLimitedLogPerKey(int64_t periodMs) : m_periodMs(periodMs) {}

    // When a line about the key may be written now: how many lines (about any key) were held back since
    // the last line written; otherwise nothing (the line is counted as held back).
    [[nodiscard]] std::optional<uint64_t> due(const std::string& key);

private:
    // Forgets the keys whose period has passed.
    void forgetExpired(int64_t now);

    const int64_t m_periodMs;
    std::mutex m_mutex;
    std::unordered_set<std::string> m_recent;                    // m_mutex: keys written within the period
    std::deque<std::pair<int64_t, std::string>> m_writtenOrder;  // m_mutex: when each was written, oldest first
    uint64_t m_heldBack = 0;                                     // m_mutex
};
