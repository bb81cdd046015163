/*
 * Keeps registrations in a vector in registration order, under one mutex shared with the expiry
 * thread. registerInfo appends with a fresh id, ping refreshes lastSeenMs and data, and the
 * lookups search from the newest end and copy out. expiryLoop calls removeExpired once every sweep
 * period until the destructor sets stopping_.
 */
#include "server/remote/RegisterManager.h"

#include "common/Log.h"
#include "platform/Clock.h"
#include "common/ThreadName.h"

#include <algorithm>

RegisterManager& RegisterManager::getInstance() {
    // Never destroyed: the expiry thread runs until the process ends.
    static RegisterManager* instance = new RegisterManager(kExpiryMs, kSweepPeriodMs);
    return *instance;
}

RegisterManager::RegisterManager(int64_t expiryMs, int64_t sweepPeriodMs)
    : expiryMs_(expiryMs), sweepPeriodMs_(sweepPeriodMs) {
    // A period of 0 starts no thread, so the destructor's joinable() check skips the join.
    if (sweepPeriodMs_ > 0) {
        expiryThread_ = std::thread([this] { expiryLoop(); });
        nameThread(expiryThread_, "register-expiry");
    }
}

RegisterManager::~RegisterManager() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (expiryThread_.joinable()) expiryThread_.join();
}

int RegisterManager::registerInfo(std::unique_ptr<RegisterInfo> info) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry entry;
    // count_ only grows, so ids come out as 1, 2, 3 in order, and a removed id is not handed out
    // again.
    entry.id = ++count_;
    entry.lastSeenMs = platform::nowMs();
    // The id goes into the record here, under the lock, rather than by the caller afterwards, so no
    // other thread ever sees the record without it.
    info->id = entry.id;
    entry.info = std::move(info);
    entries_.push_back(std::move(entry));
    return count_;
}

bool RegisterManager::ping(int id, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searched from the newest end; ids are unique, so at most one entry matches.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->id != id) continue;
        it->lastSeenMs = platform::nowMs();
        it->info->data = data;
        return true;
    }
    return false;
}

bool RegisterManager::findByProtocol(const std::string& protocol, RegisterInfo& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->info->protocol != protocol) continue;
        out.id = it->id;
        out.commandPort = it->info->commandPort;
        out.ip = it->info->ip;
        out.protocol = it->info->protocol;
        // Moving the match to the end keeps later lookups finding the same program first.
        std::rotate(std::next(it).base(), std::next(it).base() + 1, entries_.end());
        return true;
    }
    return false;
}

bool RegisterManager::findById(int id, RegisterInfo& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        // Compared against the id stored in the record, which registerInfo set equal to the
        // entry's id.
        if (it->info->id != id) continue;
        out.commandPort = it->info->commandPort;
        out.ip = it->info->ip;
        out.protocol = it->info->protocol;
        out.key = it->info->key;
        return true;
    }
    return false;
}

void RegisterManager::listByProtocol(const std::string& protocol, std::vector<RegisterInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->info->protocol == protocol) out.push_back(*it->info);
    }
}

void RegisterManager::removeExpired() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = platform::nowMs();
    // Walks from the end. erase returns the element after the removed one, and the next --it moves
    // to the one before it, so no entry is skipped.
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        // A registration is kept through exactly expiryMs of silence; with 10000 ms and a 500 ms
        // sweep, it is dropped between 10 and about 10.5 s after its last ping.
        if (now - it->lastSeenMs <= expiryMs_) continue;
        logDebug("register info %d time out", it->id);
        it = entries_.erase(it);
    }
}

void RegisterManager::expiryLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(sweepPeriodMs_), [this] { return stopping_; });
        if (stopping_) break;
        // Released first because removeExpired takes mutex_ itself, and a std::mutex must not be
        // locked twice by one thread.
        lock.unlock();
        removeExpired();
        lock.lock();
    }
}
