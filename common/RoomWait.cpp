/*
 * Tracks one writer's wait for disk room as a flag plus the time of its last refusal: refused
 * opens or keeps the wait, due spaces retries kRetryMs apart, and begun closes it.
 */
#include "common/RoomWait.h"

#include "platform/Clock.h"

#include <cerrno>

bool RoomWait::forWantOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

RoomWait::Refusal RoomWait::refused(int error) {
    if (!forWantOfRoom(error)) {
        waiting_ = false;
        return Refusal::kNotForRoom;
    }
    refusedAtMs_ = platform::nowMs();
    const bool began = !waiting_;
    waiting_ = true;
    return began ? Refusal::kWaitBegins : Refusal::kWaitGoesOn;
}

bool RoomWait::due() const { return !waiting_ || platform::nowMs() - refusedAtMs_ >= kRetryMs; }

bool RoomWait::begun() {
    const bool waited = waiting_;
    waiting_ = false;
    return waited;
}
