/*
 * Keeps the sharded list of client records: calls by id lock only the shard that the id hashes to,
 * while the calls by session or address and the listing lock each shard in turn. Every record
 * carries an order number from m_nextOrder. findFirst uses it to pick the earliest match across
 * shards, actAt finds that record again by the same number, and getUserInfos sorts by it. A
 * detached thread started by getInstance drops idle records every kSweepPeriodMs.
 */
#include "server/stats/StatisticManager.h"

#include "platform/Clock.h"
#include "netlib/EventLoops.h"
#include "common/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

StatisticManager& StatisticManager::getInstance() {
    // Never destroyed: the sweep thread uses it until the process ends.
    static StatisticManager* instance = [] {
        auto* manager = new StatisticManager;
        // The thread sweeps first, then sleeps, so a record is dropped at most about 3000 ms after
        // it passes kExpiryMs.
        std::thread([manager] {
            nameThisThread("statistics");
            for (;;) {
                manager->sweepExpired();
                std::this_thread::sleep_for(std::chrono::milliseconds(kSweepPeriodMs));
            }
        }).detach();
        return manager;
    }();
    return *instance;
}

StatisticManager::Shard& StatisticManager::shardOf(const std::string& id) {
    // The same id always lands in the same shard, which is what lets add, remove and touch by id
    // lock just one.
    return m_shards[std::hash<std::string>{}(id) % kShards];
}

template <typename Match>
StatisticManager::Place StatisticManager::findFirst(Match match) const {
    Place first;
    // Each shard's lock is released before the next is taken, so the result is not one snapshot: a
    // record may be added or removed in a shard already passed.
    for (size_t i = 0; i < kShards; ++i) {
        std::lock_guard<std::mutex> lock(m_shards[i].mutex);
        for (const Record& record : m_shards[i].records) {
            if (!match(record.user)) continue;
            // A shard's first match is its earliest.
            if (first.shard == kShards || record.order < first.order) first = {i, record.order, record.id, record.user.session};
            break;
        }
    }
    return first;
}

template <typename Act>
void StatisticManager::actAt(const Place& place, Act act) {
    if (place.shard == kShards) return;
    Shard& shard = m_shards[place.shard];
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.records.begin(); it != shard.records.end(); ++it) {
        // Order numbers are unique, so this finds the very record that findFirst chose. If it was
        // removed between the two locks, act never runs.
        if (it->order == place.order) {
            act(shard.records, it);
            return;
        }
    }
}

void StatisticManager::addUserInfo(const ClientUserInfo& user) {
    // The id is computed once here. Duplicate ids are not checked, and removal by id takes the
    // first in the shard.
    Record record{0, user.getId(), user};
    // Added on an event loop for each file request: the round's clock, against an expiry of minutes.
    record.user.lastActivity = static_cast<uint64_t>(EventLoops::tickOfRound());
    Shard& shard = shardOf(record.id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // Taken under the shard's lock, so that a shard's records stay in the order of their numbers.
    record.order = m_nextOrder.fetch_add(1);
    shard.records.push_back(std::move(record));
}

void StatisticManager::removeUserInfo(const ClientUserInfo& user) { removeById(user.getId()); }

void StatisticManager::removeById(const std::string& id) {
    Shard& shard = shardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.records.begin(); it != shard.records.end(); ++it) {
        if (it->id == id) {
            shard.records.erase(it);
            return;
        }
    }
}

void StatisticManager::removeBySession(const std::string& session) {
    const Place place = findFirst([&](const ClientUserInfo& user) { return user.session == session; });
    actAt(place, [](std::vector<Record>& records, std::vector<Record>::iterator it) { records.erase(it); });
}

void StatisticManager::disconnectUser(const std::string& id) {
    ClientUserInfo removed;
    bool found = false;
    {
        Shard& shard = shardOf(id);
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (auto it = shard.records.begin(); it != shard.records.end(); ++it) {
            if (it->id == id) {
                // The user is moved out under the lock and closed after the lock is released, so
                // the close callback runs with no shard lock held. The moved copy keeps the
                // connection's shared_ptr alive.
                removed = std::move(it->user);
                found = true;
                shard.records.erase(it);
                break;
            }
        }
    }
    if (found) {
        removed.closeConnection();
    }
}

void StatisticManager::touchById(const std::string& id) {
    // Ids from getId always hold a '-', so an empty id cannot match and no lock is taken.
    if (id.empty()) return;
    const uint64_t now = static_cast<uint64_t>(platform::nowMs());
    Shard& shard = shardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (Record& record : shard.records) {
        if (record.id == id) {
            record.user.lastActivity = now;
            return;
        }
    }
}

void StatisticManager::touchBySession(const std::string& session) {
    if (session.empty()) return;
    const uint64_t now = static_cast<uint64_t>(platform::nowMs());
    const Place place = findFirst([&](const ClientUserInfo& user) { return user.session == session; });
    actAt(place, [now](std::vector<Record>&, std::vector<Record>::iterator it) { it->user.lastActivity = now; });
}

std::vector<ClientUserInfo> StatisticManager::getUserInfos(const std::string& app, const std::string& live) const {
    const bool all = app.empty() && live.empty();
    std::vector<std::pair<uint64_t, ClientUserInfo>> found;
    for (const Shard& shard : m_shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        for (const Record& record : shard.records) {
            if (all || (record.user.appname == app && record.user.livename == live)) found.emplace_back(record.order, record.user);
        }
    }
    // Sorting by order restores the order in which records were added, which the per-shard scan
    // loses.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ClientUserInfo> users;
    users.reserve(found.size());
    for (auto& entry : found) users.push_back(std::move(entry.second));
    return users;
}

std::string StatisticManager::findHlsSession(const std::string& ip) const {
    return findFirst([&](const ClientUserInfo& user) { return user.ip == ip && user.type == ClientUserInfo::kHlsViewer; })
        .session;
}

std::string StatisticManager::findHlsUserId(const std::string& ip) const {
    return findFirst([&](const ClientUserInfo& user) { return user.ip == ip && user.type == ClientUserInfo::kHlsViewer; }).id;
}

void StatisticManager::sweepExpired() {
    const uint64_t now = static_cast<uint64_t>(platform::nowMs());
    for (Shard& shard : m_shards) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.records.erase(std::remove_if(shard.records.begin(), shard.records.end(),
                                           [now](const Record& record) {
                                               // For example, a record touched at 1000 is kept at
                                               // 121000 (difference 120000) and dropped at 121001.
                                               return now - record.user.lastActivity > static_cast<uint64_t>(kExpiryMs);
                                           }),
                            shard.records.end());
    }
}
