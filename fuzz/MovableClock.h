// The process's clock for the fuzz targets whose inputs leave entries that the server keeps for a
// lifetime (login sessions, issued challenges): real time, plus what the target has moved it on. Moving
// it past a lifetime at the end of an input lets the server's own expiry take the input's entries, so
// that nothing of the input is left. Time runs as usual within an input.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace fuzzsupport {

class MovableClock : public platform::Clock {
public:
    int64_t monotonicMs() const override { return platform::Clock::monotonicMs() + m_moved.load(); }
    int64_t wallMs() const override { return platform::Clock::wallMs() + m_moved.load(); }
    // Safe from any thread.
    void move(int64_t ms) { m_moved.fetch_add(ms); }

private:
    std::atomic<int64_t> m_moved{0};
};

}  // namespace fuzzsupport
