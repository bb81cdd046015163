#include "media/IConsumer.h"

#include "media/RTMPMessage.h"

#include <cstdint>

namespace {

// Timestamps are 32-bit and wrap; the rebasing is modulo 2^32 so that a source crossing the wrap keeps
// its spacing (and nothing overflows a signed int).
int addModulo(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int subtractModulo(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

void IConsumer::pushMessage(RTMPMessage* message, int) {
    resetTime();
    if (message == nullptr || message->kind() != MessageKind::kEnvelope) return;
    BaseMessage* body = message->getBody();
    if (body == nullptr) return;
    int timestamp = body->getTimestamp();
    if (!started_) {
        // The first message fixes the timeline, so a reset asked for before it has nothing to continue.
        base_ = timestamp;
        started_ = true;
        reset_ = false;
    } else if (reset_) {
        base_ = addModulo(base_, kResetStep);
        reset_ = false;
    } else {
        base_ = addModulo(base_, subtractModulo(timestamp, lastSourceTimestamp_));
    }
    lastSourceTimestamp_ = timestamp;
}
