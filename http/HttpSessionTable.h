#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class StatisticManager;

// The login sessions that the cookie ZLK_SESSION_ID carries: admin logins (120 s without use) and HLS
// viewers (60 s). Each entry records its kind, and lookups name the kind, so an id only counts as the
// kind that entered it: an HLS viewer's id is never an admin session. A sweep removes expired entries;
// an HLS viewer leaves the user statistics with its entry. Ages are read from the replaceable clock
// (platform/Clock.h).
//
// Threads: every operation is safe from any thread. The entries are kept in shards by id, each under a
// mutex of its own, so that the requests of several loops seldom meet on one; a look-up or touch holds
// its shard's mutex for its whole run, the sweep each shard's in turn. Lock order: a shard's mutex, then
// the statistics' locks; nothing calls into the table while holding one of the statistics' locks.
class HttpSessionTable {
public:
    enum class Kind { kAdminLogin, kHlsViewer };
    static constexpr int64_t kAdminLifetimeMs = 120000;
    static constexpr int64_t kHlsLifetimeMs = 60000;
    static constexpr int kSweepPeriodMs = 500;

    // The process's table, created on the first call (start-up), which also schedules its sweep.
    static HttpSessionTable& getInstance();

    // A table without a scheduled sweep whose HLS viewers leave `statistics` (not owned); tests call sweep.
    explicit HttpSessionTable(StatisticManager& statistics);
    HttpSessionTable(const HttpSessionTable&) = delete;
    HttpSessionTable& operator=(const HttpSessionTable&) = delete;

    // Whether the id is in the table as that kind; it does not refresh the entry.
    [[nodiscard]] bool contains(const std::string& id, Kind kind) const;
    // Refreshes the entry's time, or enters the id as that kind with the current time.
    void touch(const std::string& id, Kind kind);
    // Removes every entry unused for longer than its kind's lifetime.
    void sweep();

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::map<std::pair<Kind, std::string>, int64_t> lastUse;  // mutex; tick of the last touch
    };
    Shard& shardOf(const std::string& id) const;

    StatisticManager& m_statistics;
    mutable std::array<Shard, kShards> m_shards;
};
