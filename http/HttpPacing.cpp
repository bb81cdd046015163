#include "http/HttpPacing.h"

#include "platform/Clock.h"

void HttpPacing::start(int baseTimestamp) {
    if (!hasStartTick_) {
        startTick_ = platform::nowMs();
        hasStartTick_ = true;
    }
    if (!hasBase_) {
        baseTimestamp_ = baseTimestamp;
        hasBase_ = true;
    }
}

int HttpPacing::delayMs(int timestamp) const {
    if (!started()) return 0;
    const int64_t elapsed = platform::nowMs() - startTick_;
    // Media times are 32-bit and may wrap: their difference is taken in 32 bits.
    const int64_t media = static_cast<int32_t>(static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(baseTimestamp_));
    return media > elapsed + kLeadMs ? static_cast<int>(media - elapsed - kLeadMs) : 0;
}
