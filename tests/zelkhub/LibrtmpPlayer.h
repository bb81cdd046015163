#pragma once

#include <librtmp/rtmp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A player on Debian's librtmp for the end-to-end tests: connects, plays (from a start time, or live),
// reads the stream's packets (librtmp answers the protocol's own), seeks and pauses; each packet is noted
// with when it arrived, so that tests can tell how the media kept its pace.
class LibrtmpPlayer {
public:
    struct Packet {
        int type = 0;  // 8 audio, 9 video, 18 data, 20 command
        uint32_t timestamp = 0;
        std::string body;
        int64_t arrivalMs = 0;  // since play()
    };

    // `live`: librtmp's "live=1", which asks for no length and no seek. `timeoutSeconds`: how long librtmp
    // waits for the server at each step.
    explicit LibrtmpPlayer(const std::string& url, bool live = false, int timeoutSeconds = 10);
    ~LibrtmpPlayer();
    LibrtmpPlayer(const LibrtmpPlayer&) = delete;
    LibrtmpPlayer& operator=(const LibrtmpPlayer&) = delete;

    // `startMs` > 0 goes with the play command as its start.
    bool play(int startMs = 0);
    bool seek(int milliseconds);
    // A play of another file (`name`, as in the URL's play path) on the same stream, from its start, as a
    // player that moves on to the next file of its list sends it.
    bool playNext(const std::string& name);
    // The pause command: `paused` false resumes, at `milliseconds`.
    bool pause(bool paused, int milliseconds);
    // The next audio, video, data or command packet; false when the connection ends or stays silent for
    // librtmp's time-out.
    bool next(Packet* packet);
    // Reads until `wanted` holds for a packet (at most 2000 packets); false when none does.
    bool until(const std::function<bool(const Packet&)>& wanted, Packet* found);

private:
    int64_t elapsedMs() const;

    std::string url_;
    RTMP* rtmp_;
    int64_t playedAtMs_ = 0;
};

// Whether the packet is an AAC or H.264 sequence header (the decoder's configuration, not a frame).
bool isSequenceHeader(const LibrtmpPlayer::Packet& packet);

// The audio and video packets a live player of `url` receives in `seconds` of the wall clock.
std::vector<LibrtmpPlayer::Packet> playFor(const std::string& url, int seconds);

// The longest time between two packets' arrivals.
int64_t longestArrivalGapMs(const std::vector<LibrtmpPlayer::Packet>& packets);

// The timestamps of the packets of one type (8 audio, 9 video), in arrival order.
std::vector<uint32_t> timestampsOf(const std::vector<LibrtmpPlayer::Packet>& packets, int type);
