#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Repeated events about one key (a peer's address group) told as one log line per key per period, with
// their count: the first event of a key is told at the next flush, those that follow within the period
// are counted and told together once it has passed, so that a peer causing thousands of them a minute
// costs a line a minute and none goes untold. Events come in a few kinds (why a connection was closed),
// counted apart. The keys remembered are bounded (kMaxKeys): events about further keys are counted under
// kOtherKeys until the table has room again, so that a peer with many addresses cannot grow it. Safe
// from any thread.
class TalliedLog {
public:
    static constexpr size_t kMaxKeys = 4096;
    // The key under which events about keys beyond kMaxKeys are counted.
    static const std::string kOtherKeys;

    // What one line tells: the key, the events of each kind since its last line, and what the last of
    // them said.
    struct Line {
        std::string key;
        std::vector<uint64_t> counts;
        std::string last;
        uint64_t total() const;
    };

    TalliedLog(int64_t periodMs, size_t kinds) : m_periodMs(periodMs), m_kinds(kinds) {}

    // Counts an event of that kind (below `kinds`) about the key; `last` is what its line tells of it.
    void count(const std::string& key, size_t kind, std::string last = std::string());
    // The lines due now (platform::nowMs): one for each key with untold events whose last line is a
    // period old, or which has had none. Keys with nothing to tell are forgotten a period after their
    // last line.
    std::vector<Line> takeDue();

private:
    struct Tally {
        std::vector<uint64_t> counts;
        std::string last;
        bool untold = false;
        bool told = false;       // a line has been written
        int64_t toldAt = 0;      // when the last line was written
    };

    const int64_t m_periodMs;
    const size_t m_kinds;
    std::mutex m_mutex;
    std::unordered_map<std::string, Tally> m_tallies;  // m_mutex
};
