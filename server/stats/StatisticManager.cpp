#include "server/stats/StatisticManager.h"

#include "platform/Clock.h"
#include "common/ThreadName.h"

#include <chrono>
#include <thread>

StatisticManager& StatisticManager::getInstance() {
    // Never destroyed: the sweep thread uses it until the process ends.
    static StatisticManager* instance = [] {
        auto* manager = new StatisticManager;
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

void StatisticManager::addUserInfo(const ClientUserInfo& user) {
    ClientUserInfo copy(user);
    copy.lastActivity = static_cast<uint64_t>(platform::nowMs());
    std::lock_guard<std::mutex> lock(mutex_);
    users_.push_back(copy);
}

void StatisticManager::removeUserInfo(const ClientUserInfo& user) {
    const std::string id = user.getId();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = users_.begin(); it != users_.end(); ++it) {
        if (it->getId() == id) {
            users_.erase(it);
            return;
        }
    }
}

void StatisticManager::removeBySession(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = users_.begin(); it != users_.end(); ++it) {
        if (it->session == session) {
            users_.erase(it);
            return;
        }
    }
}

void StatisticManager::disconnectUser(const std::string& id) {
    ClientUserInfo removed;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = users_.begin(); it != users_.end(); ++it) {
            if (it->getId() == id) {
                removed = *it;
                found = true;
                users_.erase(it);
                break;
            }
        }
    }
    if (found) {
        removed.closeConnection();
    }
}

template <typename Match>
bool StatisticManager::touchFirst(Match match) {
    const uint64_t now = static_cast<uint64_t>(platform::nowMs());
    std::lock_guard<std::mutex> lock(mutex_);
    for (ClientUserInfo& user : users_) {
        if (match(user)) {
            user.lastActivity = now;
            return true;
        }
    }
    return false;
}

void StatisticManager::touchById(const std::string& id) {
    if (!id.empty()) {
        touchFirst([&](const ClientUserInfo& user) { return user.getId() == id; });
    }
}

void StatisticManager::touchBySession(const std::string& session) {
    if (!session.empty()) {
        touchFirst([&](const ClientUserInfo& user) { return user.session == session; });
    }
}

std::vector<ClientUserInfo> StatisticManager::getUserInfos(const std::string& app, const std::string& live) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (app.empty() && live.empty()) {
        return users_;
    }
    std::vector<ClientUserInfo> found;
    for (const ClientUserInfo& user : users_) {
        if (user.appname == app && user.livename == live) {
            found.push_back(user);
        }
    }
    return found;
}

std::string StatisticManager::findHlsSession(const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ClientUserInfo& user : users_) {
        if (user.ip == ip && user.type == ClientUserInfo::kHlsViewer) {
            return user.session;
        }
    }
    return "";
}

std::string StatisticManager::findHlsUserId(const std::string& ip) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ClientUserInfo& user : users_) {
        if (user.ip == ip && user.type == ClientUserInfo::kHlsViewer) {
            return user.getId();
        }
    }
    return "";
}

void StatisticManager::sweepExpired() {
    const uint64_t now = static_cast<uint64_t>(platform::nowMs());
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = users_.size(); i-- > 0;) {
        if (now - users_[i].lastActivity > static_cast<uint64_t>(kExpiryMs)) {
            users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}
