#pragma once

#include <cstdint>

// The beginning of a writer (a recording's file, a time-shift hour, an HLS folder) that the disk refused
// for want of room: the writer waits for room rather than give up. A full disk gets room back when a
// clean-up or the operator frees some, and a writer that gave up at its start would lose everything it
// was to write until its next start (for a camera, its next publication, maybe days later). The writer
// tries to begin again when a point it can begin from comes (a key frame, a segment), at most once a
// second, so that a disk that stays full costs one try a second and its log one line. Other errors (a
// folder that cannot be: EACCES, ENOTDIR, EROFS) are not waited out.
//
// This class decides when to try and whether a refusal is worth saying; its writer words the lines and
// drops what comes meanwhile. Used by one thread at a time (a writer's jobs, or the thread that feeds it).
class RoomWait {
public:
    // At most one try this often while the disk has no room.
    static constexpr int64_t kRetryMs = 1000;

    // Whether `error` (errno) says that the disk has no room: ENOSPC, or EDQUOT for a user's quota.
    static bool forWantOfRoom(int error);

    // What a refused try means.
    enum class Refusal {
        kWaitBegins,  // for want of room, the first since the writer last began: its writer says so
        kWaitGoesOn,  // for want of room again: nothing more to say
        kNotForRoom,  // another error, which is not waited out: a wait under way ends here
    };
    // A try to begin failed now (platform::nowMs) with `error` (errno).
    Refusal refused(int error);
    // Whether the writer may try to begin now: always when it does not wait, else once kRetryMs have
    // passed since its last refused try.
    bool due() const;
    bool waiting() const { return waiting_; }
    // The writer has begun: true when it had waited for room, whose end its writer then says.
    bool begun();

private:
    bool waiting_ = false;
    int64_t refusedAtMs_ = 0;
};
