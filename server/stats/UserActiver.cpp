#include "server/stats/UserActiver.h"

#include "platform/Clock.h"
#include "server/stats/StatisticManager.h"

void UserActiver::touch() {
    const uint64_t now = static_cast<uint64_t>(platform::nowMs());
    if (lastTouch_ != kNever && now - lastTouch_ < static_cast<uint64_t>(kTouchPeriodMs)) {
        return;
    }
    lastTouch_ = now;
    (statistics_ != nullptr ? *statistics_ : StatisticManager::getInstance()).touchById(userId_);
}
