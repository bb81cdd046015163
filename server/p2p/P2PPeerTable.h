#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One peer of the UDP rendezvous, known by the public address its datagrams come from.
struct P2PPeerInfo {
    uint32_t ip = 0;  // IPv4 address in host byte order
    uint16_t port = 0;
    int64_t lastSeenMs = 0;  // tick of the peer's last PING or UPDATE
    std::string app;         // live channel whose files the peer holds
    std::string live;
    std::vector<std::string> files;
};

// The peers of the rendezvous, keyed by "a.b.c.d:port" and ordered by that text (so a query finds
// the holder whose key sorts first). Bounded: a full table takes no new peer until silent ones expire,
// and a peer's file list keeps only its first kMaxFilesPerPeer names. Safe from any thread.
class P2PPeerTable {
public:
    static constexpr size_t kMaxPeers = 100000;
    static constexpr size_t kMaxFilesPerPeer = 512;
    // A peer silent for longer than this is forgotten.
    static constexpr int64_t kPeerTimeoutMs = 120000;

    // The peer's key: dotted address, a colon and the decimal port.
    static std::string keyOf(uint32_t ip, uint16_t port);

    // A new peer is recorded with empty names; a known one is only marked as seen now.
    void ping(const std::string& key, uint32_t ip, uint16_t port);
    // A new peer is recorded with all of these; a known one gets its file list replaced and is marked
    // as seen, while its app and live stay as first recorded.
    void update(const std::string& key, uint32_t ip, uint16_t port, const std::string& app, const std::string& live,
                std::vector<std::string> files);
    // The first peer in key order whose app and live equal these exactly and which holds `file`.
    bool findFile(const std::string& app, const std::string& live, const std::string& file, uint32_t& ip,
                  uint16_t& port) const;
    // Drops every peer silent for more than kPeerTimeoutMs, logging "User timeout <key>" for each.
    void removeSilentPeers();

    size_t size() const;
    // A copy of one peer's record; false when the peer is unknown.
    bool peer(const std::string& key, P2PPeerInfo& out) const;

private:
    // A record for a new peer, or null when the table is full. Called with mutex_ held.
    P2PPeerInfo* addPeer(const std::string& key, uint32_t ip, uint16_t port);

    mutable std::mutex mutex_;
    std::map<std::string, P2PPeerInfo> peers_;  // guarded by mutex_
    bool fullReported_ = false;                 // guarded by mutex_
};
