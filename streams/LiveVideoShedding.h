#pragma once

#include <cstdint>
#include <string>

class IoSession;
class VideoMessage;

// Which video messages a live player (RTMP, HTTP-FLV, RTSP) gets while its send queue is too full, so
// that a player that reads slower than the stream for a while (a stall on a wireless link, a busy
// machine) loses video instead of being cut off by its session's hard limits. Shedding starts when the
// queued bytes pass half the session's byte limit, when a frame would take them past the limit itself,
// or when the player lags further behind than the lag limit (RTMP's send lag); it ends at the first key
// frame that comes once the queue is below a quarter of the limit and the lag within its limit. Codec
// headers always pass: the frames after them need them. Audio and data are not shed (they are small,
// and a player keeps its sound); a reader that takes nothing at all still reaches the hard limits.
//
// One line is logged when shedding starts and one, with the number of video messages dropped, when it
// ends. Not synchronised: the stream that delivers to the player serialises the calls, and the owner
// sets the player's name while nothing is delivered to it.
class LiveVideoShedding {
public:
    // What the player's session holds and may hold.
    struct Queue {
        int64_t bytes = 0;
        int64_t byteLimit = 0;  // the session's hard limit
        const char* limitSetting = "";  // the setting that gives it ("max_buffer_size")
        uint64_t lagMs = 0;     // how far the oldest queued message lags behind the newest
    };

    // The session's queue as it stands (advisory: read without its lock).
    static Queue queueOf(const IoSession& session);

    // A lag limit of 0 sheds by bytes only.
    explicit LiveVideoShedding(uint64_t lagLimitMs = 0) : m_lagLimitMs(lagLimitMs) {}

    // The player in the log lines: protocol, address and stream ("RTMP player 192.0.2.7 of live/hd").
    void setPlayer(std::string player) { m_player = std::move(player); }

    // Whether the video message (its payload the FLV video tag body) goes to the player.
    bool passes(VideoMessage& video, const Queue& queue);

private:
    void start(const Queue& queue, int64_t frameBytes);

    const uint64_t m_lagLimitMs;
    std::string m_player = "a player";
    bool m_shedding = false;
    uint64_t m_dropped = 0;  // video messages dropped since the shedding in progress started
};
