#include "common/TalliedLog.h"

#include <numeric>
#include <utility>

#include "platform/Clock.h"

const std::string TalliedLog::kOtherKeys = "other addresses";

uint64_t TalliedLog::Line::total() const { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

void TalliedLog::count(const std::string& key, size_t kind, std::string last) {
    if (kind >= m_kinds) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_tallies.find(key);
    if (found == m_tallies.end()) {
        const std::string& slot = m_tallies.size() < kMaxKeys ? key : kOtherKeys;
        found = m_tallies.try_emplace(slot).first;
    }
    Tally& tally = found->second;
    if (tally.counts.empty()) tally.counts.assign(m_kinds, 0);
    ++tally.counts[kind];
    tally.last = std::move(last);
    tally.untold = true;
}

std::vector<TalliedLog::Line> TalliedLog::takeDue() {
    const int64_t now = platform::nowMs();
    std::vector<Line> due;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_tallies.begin(); it != m_tallies.end();) {
        Tally& tally = it->second;
        const bool periodPassed = !tally.told || now - tally.toldAt >= m_periodMs;
        if (tally.untold && periodPassed) {
            due.push_back(Line{it->first, tally.counts, std::move(tally.last)});
            tally.counts.assign(m_kinds, 0);
            tally.last.clear();
            tally.untold = false;
            tally.told = true;
            tally.toldAt = now;
        } else if (!tally.untold && periodPassed) {
            it = m_tallies.erase(it);
            continue;
        }
        ++it;
    }
    return due;
}
