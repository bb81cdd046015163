/*
 * Keeps the rendezvous peer map under one mutex. ping and update refresh a known entry or create
 * one through addPeer, and findFile scans the map in key order for a holder. removeSilentPeers is
 * called by the expiry thread and erases entries whose last tick is too old. fullReported_
 * persists between calls so that one warning covers each run of refused additions.
 */
#include "server/p2p/P2PPeerTable.h"

#include "common/Log.h"
#include "platform/Clock.h"

#include <algorithm>

std::string P2PPeerTable::keyOf(uint32_t ip, uint16_t port) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
           "." + std::to_string(ip & 0xFF) + ":" + std::to_string(port);
}

P2PPeerInfo* P2PPeerTable::addPeer(const std::string& key, uint32_t ip, uint16_t port) {
    if (peers_.size() >= kMaxPeers) {
        // Datagram sources are cheap to forge: say once that the table is full, not once per datagram.
        if (!fullReported_) logWarn("P2P peer table is full (%zu peers): new peers are ignored", peers_.size());
        fullReported_ = true;
        return nullptr;
    }
    // Reset on every successful add, so a table that fills again after expiries frees space warns
    // once more.
    fullReported_ = false;
    // Callers reach this only after find missed, so operator[] always default-constructs a fresh
    // record here.
    P2PPeerInfo& info = peers_[key];
    info.ip = ip;
    info.port = port;
    return &info;
}

void P2PPeerTable::ping(const std::string& key, uint32_t ip, uint16_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(key);
    P2PPeerInfo* info = found != peers_.end() ? &found->second : addPeer(key, ip, port);
    if (info != nullptr) info->lastSeenMs = platform::nowMs();
}

void P2PPeerTable::update(const std::string& key, uint32_t ip, uint16_t port, const std::string& app,
                          const std::string& live, std::vector<std::string> files) {
    // Truncated before the lock is taken, which keeps the critical section to the map work.
    if (files.size() > kMaxFilesPerPeer) files.resize(kMaxFilesPerPeer);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(key);
    P2PPeerInfo* info = nullptr;
    if (found != peers_.end()) {
        info = &found->second;
    } else {
        info = addPeer(key, ip, port);
        if (info == nullptr) return;
        info->app = app;
        info->live = live;
    }
    info->files = std::move(files);
    info->lastSeenMs = platform::nowMs();
}

bool P2PPeerTable::findFile(const std::string& app, const std::string& live, const std::string& file, uint32_t& ip,
                            uint16_t& port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A linear scan over every peer and its file list; the cost grows with the table.
    for (const auto& entry : peers_) {
        const P2PPeerInfo& info = entry.second;
        if (info.app != app || info.live != live) continue;
        if (std::find(info.files.begin(), info.files.end(), file) == info.files.end()) continue;
        ip = info.ip;
        port = info.port;
        return true;
    }
    return false;
}

void P2PPeerTable::removeSilentPeers() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = platform::nowMs();
    for (auto it = peers_.begin(); it != peers_.end();) {
        // The comparison is strict: with a peer last seen at 1000, a now of 121000 keeps it and
        // 121001 drops it.
        if (now - it->second.lastSeenMs > kPeerTimeoutMs) {
            logDebug("User timeout %s", it->first.c_str());
            // erase returns the next iterator, which keeps the loop valid while removing.
            it = peers_.erase(it);
        } else {
            ++it;
        }
    }
}

size_t P2PPeerTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_.size();
}

bool P2PPeerTable::peer(const std::string& key, P2PPeerInfo& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(key);
    if (found == peers_.end()) return false;
    // Copied under the lock so the caller can read the record without holding mutex_.
    out = found->second;
    return true;
}
