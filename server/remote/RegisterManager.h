#pragma once

#include "server/remote/RegisterInfo.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The registry of programs that announced themselves on the admin port ("Register"). A registration
// lives as long as its owner refreshes it with "Ping"; one left silent longer than the expiry time is
// dropped by the expiry thread and its owner must register again under a new id. Ids start at 1 and are
// never reused. All operations are safe from any thread; lookups copy what they return.
class RegisterManager {
public:
    static constexpr int64_t kExpiryMs = 10000;
    static constexpr int64_t kSweepPeriodMs = 500;

    // The process-wide registry; the first call (start-up) creates it and starts its expiry thread.
    static RegisterManager& getInstance();

    // A registry of its own (tests): registrations expire after expiryMs; a sweepPeriodMs of 0 starts no
    // expiry thread, so the caller sweeps with removeExpired. The thread stops with the object.
    RegisterManager(int64_t expiryMs, int64_t sweepPeriodMs);
    ~RegisterManager();
    RegisterManager(const RegisterManager&) = delete;
    RegisterManager& operator=(const RegisterManager&) = delete;

    // Takes the record, gives it the next id (also stored in the record's `id`) and returns that id.
    int registerInfo(std::unique_ptr<RegisterInfo> info);
    // Refreshes the registration and replaces its `data`; false when no registration has the id.
    [[nodiscard]] bool ping(int id, const std::string& data);
    // The most recently registered program of exactly that protocol: copies its id, commandPort, ip
    // and protocol into out (the other members are left alone).
    [[nodiscard]] bool findByProtocol(const std::string& protocol, RegisterInfo& out);
    // The newest registration with that id: copies commandPort, ip, protocol and key into out (the key
    // is what a command forwarded to that program must carry when it is not on 127.0.0.1).
    [[nodiscard]] bool findById(int id, RegisterInfo& out);
    // Appends a copy of every record of that protocol, newest first.
    void listByProtocol(const std::string& protocol, std::vector<RegisterInfo>& out);
    // Drops every registration silent for longer than the expiry time (one round of the expiry thread).
    void removeExpired();

private:
    struct Entry {
        std::unique_ptr<RegisterInfo> info;
        int id = 0;
        int64_t lastSeenMs = 0;
    };

    void expiryLoop();

    const int64_t expiryMs_;
    const int64_t sweepPeriodMs_;
    std::mutex mutex_;
    int count_ = 0;               // the last id handed out; guarded by mutex_
    std::vector<Entry> entries_;  // registration order; guarded by mutex_
    bool stopping_ = false;       // guarded by mutex_
    std::condition_variable wake_;
    std::thread expiryThread_;
};
