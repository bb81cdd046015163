#pragma once

#include <cstdint>

// The pacing of split-file deliveries: the media time of the first paced tag is tied to the tick at
// which it went out, and each later tag waits until it is at most kLeadMs ahead of real time, so a
// player's buffer fills quickly at the start and the server never sends minutes of media at once.
//
// Set once per connection by the first paced tag and kept for later requests on the same connection.
// Used only by the connection's delivery line.
class HttpPacing {
public:
    static constexpr int kLeadMs = 1000;

    // Ties `baseTimestamp` to the current tick; each of the two is set only while it is unset.
    void start(int baseTimestamp);
    // Milliseconds to wait before sending a tag stamped `timestamp` (ms): 0 while unset, else how far the
    // tag lies more than kLeadMs ahead of the time elapsed since the start.
    int delayMs(int timestamp) const;

    bool started() const { return hasStartTick_ && hasBase_; }

private:
    bool hasStartTick_ = false;
    bool hasBase_ = false;
    int64_t startTick_ = 0;  // platform::nowMs() of the first paced tag
    int baseTimestamp_ = 0;  // the media time (ms) that corresponds to startTick_
};
