#include "platform/Clock.h"

#include <atomic>

namespace platform {
namespace {

// Never destroyed: the process-wide threads (deferred deletion, the registry's expiry) still read the
// clock while the process exits.
const Clock* const systemClock = new Clock();
std::atomic<const Clock*> currentClock{systemClock};

int64_t readMs(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

int64_t Clock::monotonicMs() const { return readMs(CLOCK_MONOTONIC); }

int64_t Clock::wallMs() const { return readMs(CLOCK_REALTIME); }

int64_t realMonotonicMs() { return readMs(CLOCK_MONOTONIC); }

const Clock& clock() { return *currentClock.load(std::memory_order_acquire); }

std::tm localTime(std::time_t seconds) {
    std::tm result{};
    localtime_r(&seconds, &result);
    return result;
}

std::tm localNow() { return localTime(static_cast<std::time_t>(wallNowMs() / 1000)); }

ScopedClockOverride::ScopedClockOverride(const Clock& replacement)
    : previous_(currentClock.exchange(&replacement)) {}

ScopedClockOverride::~ScopedClockOverride() { currentClock.store(previous_); }

}  // namespace platform
