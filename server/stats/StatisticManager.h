#pragma once

#include "server/stats/ClientUserInfo.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The process-wide list of connected clients, so that the administration can list and disconnect users
// and the HLS handler can find its viewers again. Records not refreshed for two minutes are dropped by a
// sweep thread (the client stays connected; it only leaves the statistics). Every operation is safe from
// any thread, acts on the first matching record and copies what it returns.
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
    template <typename Match>
    bool touchFirst(Match match);

    mutable std::mutex mutex_;
    std::vector<ClientUserInfo> users_;  // guarded by mutex_
};
