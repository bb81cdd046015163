#pragma once

#include "server/stats/ClientUserInfo.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The process-wide list of connected clients, so that the administration can list and disconnect users
// and the HLS handler can find its viewers again. Records not refreshed for two minutes are dropped by a
// sweep thread (the client stays connected; it only leaves the statistics). Every operation is safe from
// any thread, acts on the first matching record (in the order they were added) and copies what it
// returns.
//
// The records are kept in shards, each under a lock of its own, chosen by the record's id: the calls
// that every request makes (adding and removing a viewer, refreshing it by id) take one shard's lock,
// so that the loops serving requests at once seldom meet on one. The calls that look by address or
// session, the listing and the sweep take the shards one after the other and merge what they find.
class StatisticManager {
public:
    static constexpr int64_t kExpiryMs = 120000;
    static constexpr int64_t kSweepPeriodMs = 3000;

    // The singleton; the first call (made by start-up) starts the sweep thread.
    static StatisticManager& getInstance();

    StatisticManager() = default;
    virtual ~StatisticManager() = default;
    StatisticManager(const StatisticManager&) = delete;
    StatisticManager& operator=(const StatisticManager&) = delete;

    void addUserInfo(const ClientUserInfo& user);
    void removeUserInfo(const ClientUserInfo& user);
    // The same by the record's id (ClientUserInfo::getId), for a holder that kept only the id.
    void removeById(const std::string& id);
    void removeBySession(const std::string& session);
    // Removes the record and ends its client's connection (outside the lock), unless that connection
    // has ended already.
    void disconnectUser(const std::string& id);
    void touchById(const std::string& id);
    void touchBySession(const std::string& session);
    // Every record when both are empty; otherwise the records of that application and stream name.
    std::vector<ClientUserInfo> getUserInfos(const std::string& app, const std::string& live) const;
    // The session and the id of the first HLS viewer from that address; "" when none.
    std::string findHlsSession(const std::string& ip) const;
    std::string findHlsUserId(const std::string& ip) const;

    // One pass of the sweep: drops every record idle for more than kExpiryMs.
    void sweepExpired();

private:
    static constexpr size_t kShards = 32;
    struct Record {
        uint64_t order;  // when it was added: the list's order across the shards
        std::string id;
        ClientUserInfo user;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::vector<Record> records;  // mutex; in the order they were added
    };
    // Where the first record matching across the shards lies: its shard and its order, or none.
    struct Place {
        size_t shard = kShards;
        uint64_t order = 0;
        std::string id;
        std::string session;
    };

    Shard& shardOf(const std::string& id);
    template <typename Match>
    Place findFirst(Match match) const;
    // Runs `act` on the record at `place` under its shard's lock, when it is still there.
    template <typename Act>
    void actAt(const Place& place, Act act);

    std::atomic<uint64_t> m_nextOrder{0};
    std::array<Shard, kShards> m_shards;
};
