#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Runs of failed attempts, by key (a pulled source, a channel): something that stays down is tried again
// and again, and its log says why once when the run starts, then at most once a period with the run's
// counts, and once more when it works again, so that the log stays short however long it lasts while
// its last lines still say why. A reason the run has not had before is said at once; one it has had
// waits for the period's line, so that a source whose failure flips between two reasons is not said at
// every flip. This class counts; its callers word the lines. A key is remembered from its first failure
// until it works again: the keys are bounded by the things being tried. Safe from any thread.
class FailureRuns {
public:
    // The first `loggedInTurn` failed attempts of a run are logged one after another, later ones at most
    // once per `periodMs` or when their reason is new to the run.
    FailureRuns(int64_t loggedInTurn, int64_t periodMs) : m_loggedInTurn(loggedInTurn), m_periodMs(periodMs) {}

    // A failed attempt, as its run counts it.
    struct Attempt {
        int64_t tries = 1;       // the failed attempts of the run, this one included
        bool logged = true;      // the attempt is one to log
        bool newReason = false;  // its reason is one the run has not had (the first attempt's always is)
    };

    // Counts a failed attempt of `key` for `reason` now (platform::nowMs).
    [[nodiscard]] Attempt failed(const std::string& key, const std::string& reason = std::string());
    // Whether `key` is in a run of failures.
    [[nodiscard]] bool failing(const std::string& key);
    // `key` works: its run ends, and its failed attempts are returned (0 when it had none).
    [[nodiscard]] int64_t works(const std::string& key);

private:
    // The reasons a run remembers; past them, further reasons wait for the period's line like old ones
    // (a reason that carries a changing number must not grow a run without end).
    static constexpr size_t kMaxReasons = 16;

    struct Run {
        int64_t tries = 0;
        int64_t loggedMs = 0;  // when an attempt of the run was last logged
        std::set<std::string> reasons;
    };

    const int64_t m_loggedInTurn;
    const int64_t m_periodMs;
    std::mutex m_mutex;
    std::map<std::string, Run> m_runs;  // m_mutex
};
