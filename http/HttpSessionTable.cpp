/*
 * Keeps the process-wide table of session ids. Each id hashes to one shard, and touch and contains
 * lock only that shard's mutex. A periodic sweep visits the shards in turn, drops expired entries
 * and takes expired HLS viewers out of the statistics.
 */
#include "http/HttpSessionTable.h"

#include <functional>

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

HttpSessionTable::Shard& HttpSessionTable::shardOf(const std::string& id) const {
    // The shard depends on the id alone, so both kinds of one id share a shard and its mutex.
    return m_shards[std::hash<std::string>{}(id) % kShards];
}

bool HttpSessionTable::contains(const std::string& id, Kind kind) const {
    Shard& shard = shardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    return shard.lastUse.count({kind, id}) != 0;
}

void HttpSessionTable::touch(const std::string& id, Kind kind) {
    Shard& shard = shardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.lastUse[{kind, id}] = platform::nowMs();
}

void HttpSessionTable::sweep() {
    const int64_t now = platform::nowMs();
    for (Shard& shard : m_shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (auto entry = shard.lastUse.begin(); entry != shard.lastUse.end();) {
            const Kind kind = entry->first.first;
            const int64_t lifetime = kind == Kind::kHlsViewer ? kHlsLifetimeMs : kAdminLifetimeMs;
            // An entry is kept up to its lifetime inclusive: an admin entry touched at 1000 ms
            // survives a sweep at 121000 and is removed at 121001.
            if (now - entry->second <= lifetime) {
                ++entry;
                continue;
            }
            // This is how an HLS viewer that stopped fetching segments leaves the statistics.
            if (kind == Kind::kHlsViewer) m_statistics.removeBySession(entry->first.second);
            // erase returns the following entry, so the walk goes on with a valid iterator.
            entry = shard.lastUse.erase(entry);
        }
    }
}
