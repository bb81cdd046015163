#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace platform {

// The two clocks of the programs: a monotonic millisecond tick for intervals and time-outs, and the
// wall clock for dates, schedules and file names. Everything reads them through clock() so that tests
// can move time (midnight, hour roll-over, long expiries) without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t monotonicMs() const;
    virtual int64_t wallMs() const;
};

// The monotonic tick, in milliseconds: the installed clock's (ScopedClockOverride), else the real one.
int64_t nowMs();

// The real monotonic tick, which no test replaces: for waits that happen in real time whatever clock a
// test installs (a pool's sleeps, how long a disk write has taken).
int64_t realMonotonicMs();

// Milliseconds since the epoch, as the wall clock says.
int64_t wallNowMs();

// Local calendar time of a wall-clock second, or of now.
std::tm localTime(std::time_t seconds);
std::tm localNow();

// Installs a replacement clock for as long as the object lives (tests only). Other threads may read the
// clock meanwhile (the process's event loops, its deferred deletion): once the override ends, none of
// them reads the replacement any more, so that it may be freed right after (see Clock.cpp).
class ScopedClockOverride {
public:
    explicit ScopedClockOverride(const Clock& replacement);
    ~ScopedClockOverride();
    ScopedClockOverride(const ScopedClockOverride&) = delete;
    ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

private:
    const Clock* previous_;
};

// A clock that only moves when told to. The threads under test read it while the test moves it.
class ManualClock : public Clock {
public:
    int64_t monotonicMs() const override { return monotonic_.load(); }
    int64_t wallMs() const override { return wall_.load(); }
    void advanceMs(int64_t ms) { monotonic_ += ms; wall_ += ms; }
    void setWallMs(int64_t ms) { wall_ = ms; }

private:
    std::atomic<int64_t> monotonic_{1'000'000};
    std::atomic<int64_t> wall_{1'700'000'000'000};
};

}  // namespace platform
