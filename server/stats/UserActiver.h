#pragma once

#include <cstdint>
#include <string>

class StatisticManager;

// Base of the objects that serve one client for a long time (streams, play engines, HTTP connections,
// TS outputs): it keeps the client's statistics record fresh, at most once a minute, so the hot path
// costs one clock read. Each object is touched by the one thread that serves it; no lock.
class UserActiver {
public:
    static constexpr int64_t kTouchPeriodMs = 60000;

    UserActiver() = default;
    // Refreshes records in `statistics` (not owned) instead of the process-wide list; for tests.
    explicit UserActiver(StatisticManager& statistics) : statistics_(&statistics) {}
    virtual ~UserActiver() = default;

    void setUserId(const std::string& id) { userId_ = id; }
    const std::string& getUserId() const { return userId_; }

    // Refreshes the record when it never was or 60000 ms or more have passed since the last refresh.
    void touch();

private:
    static constexpr uint64_t kNever = ~uint64_t{0};

    StatisticManager* statistics_ = nullptr;  // null: the singleton
    std::string userId_;
    uint64_t lastTouch_ = kNever;
};
