#include "server/stats/UserActiver.h"

#include "netlib/EventLoops.h"
#include "server/stats/StatisticManager.h"

void UserActiver::touch() {
    // A once-a-minute refresh needs no fresher clock than the loop round's.
    const uint64_t now = static_cast<uint64_t>(EventLoops::tickOfRound());
    if (lastTouch_ != kNever && now - lastTouch_ < static_cast<uint64_t>(kTouchPeriodMs)) {
        return;
    }
    lastTouch_ = now;
    (statistics_ != nullptr ? *statistics_ : StatisticManager::getInstance()).touchById(userId_);
}
