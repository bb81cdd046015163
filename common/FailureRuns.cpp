/*
 * Keeps each key's run of failures in one map under one mutex: failed counts and decides logging,
 * works ends the run.
 */
#include "common/FailureRuns.h"

#include "platform/Clock.h"

FailureRuns::Attempt FailureRuns::failed(const std::string& key, const std::string& reason) {
    const int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    Run& run = m_runs[key];
    Attempt attempt;
    attempt.tries = ++run.tries;
    // Past kMaxReasons the insert is skipped, so every reason then counts as old.
    attempt.newReason = run.reasons.size() < kMaxReasons && run.reasons.insert(reason).second;
    // With loggedInTurn 3, tries 1 to 3 are logged; from the fourth on, only a new reason or
    // periodMs since the last logged one.
    attempt.logged = attempt.newReason || run.tries <= m_loggedInTurn || now - run.loggedMs >= m_periodMs;
    if (attempt.logged) run.loggedMs = now;
    return attempt;
}

bool FailureRuns::failing(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runs.count(key) != 0;
}

int64_t FailureRuns::works(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_runs.find(key);
    if (found == m_runs.end()) return 0;
    const int64_t tries = found->second.tries;
    m_runs.erase(found);
    return tries;
}
