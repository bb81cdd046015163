#include "http/HttpSessionTable.h"

#include "common/PacedTaskPool.h"
#include "platform/Clock.h"
#include "server/stats/StatisticManager.h"

HttpSessionTable& HttpSessionTable::getInstance() {
    // Never destroyed: the sweep runs for the life of the process, a periodic step on the pacing pool.
    static HttpSessionTable* table = [] {
        auto* created = new HttpSessionTable(StatisticManager::getInstance());
        (void)PacedTaskPool::shared().schedule(
            [created]() -> int64_t {
                created->sweep();
                return kSweepPeriodMs;
            },
            kSweepPeriodMs);
        return created;
    }();
    return *table;
}

HttpSessionTable::HttpSessionTable(StatisticManager& statistics) : m_statistics(statistics) {}

bool HttpSessionTable::contains(const std::string& id, Kind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastUse.count({kind, id}) != 0;
}

void HttpSessionTable::touch(const std::string& id, Kind kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastUse[{kind, id}] = platform::nowMs();
}

void HttpSessionTable::sweep() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = platform::nowMs();
    for (auto entry = m_lastUse.begin(); entry != m_lastUse.end();) {
        const Kind kind = entry->first.first;
        const int64_t lifetime = kind == Kind::kHlsViewer ? kHlsLifetimeMs : kAdminLifetimeMs;
        if (now - entry->second <= lifetime) {
            ++entry;
            continue;
        }
        // This is how an HLS viewer that stopped fetching segments leaves the statistics.
        if (kind == Kind::kHlsViewer) m_statistics.removeBySession(entry->first.second);
        entry = m_lastUse.erase(entry);
    }
}
