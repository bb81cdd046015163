#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// What a pull has seen of its source: whether it answered its set-up, the packets it sent and the media
// they gave, when the last came, and FFmpeg's last complaint about what it sent. A source that stays
// connected and sends nothing (or only what cannot be read) ends no read with an error: the pull is
// stopped from outside (the server ends a job that brings nothing), and this says in the transfer
// program's log what the source did meanwhile, which the server cannot know.
//
// The pull's reading thread reports; any thread may describe. Safe from any thread.
class SourceSight {
public:
    // A source quiet for less than this is not called quiet: its pull was stopped for another reason.
    static constexpr int64_t kQuietMs = 1000;

    explicit SourceSight(int64_t nowMs) : lastPacketMs_(nowMs) {}

    // The source answered its set-up (its session or input is open).
    void answered();
    // A packet of `bytes` came; `usable` when it gave media.
    void packet(bool usable, int64_t nowMs, int64_t bytes);
    // FFmpeg complained about what the source sent (an error message of its demuxer).
    void complaint(const std::string& message);

    // "its source sent nothing for 12 s: it answered its set-up and sent no media", or "...: before that
    // it sent 40 packets, 1 of them without media it could use"; "" when a packet came within kQuietMs of
    // `nowMs`.
    std::string quietness(int64_t nowMs) const;
    // The reason the server is told, in words that stay the same from one pull to the next, so that its
    // log counts them as one reason: "its source answered its set-up and sent nothing", "its source
    // stopped sending", "its source has not answered its set-up"; "" when quietness is.
    std::string quietReason(int64_t nowMs) const;
    // Whether a packet that gave media came.
    bool mediaCame() const;
    // What the source did, for the line of a pull that ended without media: "it has not answered its
    // set-up", "it answered its set-up and sent no packet that could be read" (the demuxer drops a packet
    // it cannot read without a word, so one that came is not told from none), "it answered its set-up and
    // sent 3 packets (1200 bytes), 3 of them without media it could use", with FFmpeg's last complaint
    // behind.
    std::string seen() const;

private:
    mutable std::mutex mutex_;
    bool answered_ = false;     // mutex_
    int64_t packets_ = 0;       // mutex_
    int64_t unusable_ = 0;      // mutex_: packets that gave no media
    int64_t bytes_ = 0;         // mutex_: of all packets
    int64_t lastPacketMs_;      // mutex_: or when the sight began
    std::string complaint_;     // mutex_: FFmpeg's last
};
