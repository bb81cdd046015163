#include "platform/Clock.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace platform {
namespace {

// Never destroyed: the process-wide threads (deferred deletion, the registry's expiry) still read the
// clock while the process exits.
const Clock* const systemClock = new Clock();

// The installed clock, and whether it is another than the system's. A test's clock is freed when its
// override ends while other threads (the process's event loops) may be reading it: a read of a
// replacement counts itself in `readers` around its use of it, and an override that ends waits, after
// putting the previous clock back, until no read of the one it installed can still be under way. The
// count is taken before the clock is looked up, and the override puts the clock back before it looks
// at the count (both sequentially consistent), so that a read the override does not see counted finds
// the previous clock. Without an override a read costs a load of the flag beside the system clock.
std::atomic<const Clock*> currentClock{systemClock};
std::atomic<bool> replaced{false};
std::atomic<int> readers{0};

// How long an ending override waits for the reads under way, which each take a few instructions: far
// beyond what a thread preempted in one could take on a loaded machine.
constexpr int64_t kReadsDrainMs = 10000;

int64_t readMs(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Counts a read of a replacement for as long as it lives; a test's clock may throw.
class CountedRead {
public:
    CountedRead() { readers.fetch_add(1); }
    ~CountedRead() { readers.fetch_sub(1, std::memory_order_release); }
    CountedRead(const CountedRead&) = delete;
    CountedRead& operator=(const CountedRead&) = delete;
};

template <class Read>
int64_t readInstalled(Read read) {
    if (!replaced.load(std::memory_order_acquire)) return read(*systemClock);
    const CountedRead counted;
    return read(*currentClock.load());
}

}  // namespace

int64_t Clock::monotonicMs() const { return readMs(CLOCK_MONOTONIC); }

int64_t Clock::wallMs() const { return readMs(CLOCK_REALTIME); }

int64_t realMonotonicMs() { return readMs(CLOCK_MONOTONIC); }

int64_t nowMs() {
    return readInstalled([](const Clock& clock) { return clock.monotonicMs(); });
}

int64_t wallNowMs() {
    return readInstalled([](const Clock& clock) { return clock.wallMs(); });
}

std::tm localTime(std::time_t seconds) {
    std::tm result{};
    localtime_r(&seconds, &result);
    return result;
}

std::tm localNow() { return localTime(static_cast<std::time_t>(wallNowMs() / 1000)); }

ScopedClockOverride::ScopedClockOverride(const Clock& replacement) : previous_(currentClock.exchange(&replacement)) {
    replaced.store(true);
}

ScopedClockOverride::~ScopedClockOverride() {
    currentClock.store(previous_);
    replaced.store(previous_ != systemClock);
    const int64_t deadline = realMonotonicMs() + kReadsDrainMs;
    while (readers.load() != 0) {
        if (realMonotonicMs() > deadline) {
            std::fprintf(stderr, "a read of the replaced clock has not ended within %lld ms\n",
                         static_cast<long long>(kReadsDrainMs));
            return;
        }
        std::this_thread::yield();
    }
}

}  // namespace platform
