/*
 * Decides, from presentation times, whether each video and audio packet is before, inside or after
 * one piece. video() sets the opening and closing key frames. audio() follows the window they set.
 * ended() says when both streams are done, and videoDts() keeps video decoding times rising from
 * base().
 */
#include "relay/PieceCut.h"

void PieceCut::reset(int64_t startMs, int64_t endMs, bool fileStart, bool hasVideo, bool hasAudio) {
    *this = PieceCut();
    startMs_ = startMs;
    endMs_ = endMs;
    fileStart_ = fileStart;
    hasVideo_ = hasVideo;
    hasAudio_ = hasAudio;
    base_ = startMs;
    // Without video, audio opens the piece at its start.
    opened_ = fileStart || !hasVideo;
}

PieceCut::Verdict PieceCut::video(int64_t pts, bool key) {
    if (videoEnd_) return Verdict::After;
    const bool pastEnd = endMs_ != 0 && pts >= endMs_;
    // A non-key frame past the end stays Inside, since it decodes from the piece's last key frame;
    // only a key frame closes the video.
    if (key && pastEnd) {
        videoEnd_ = pts;
        return Verdict::After;
    }
    if (!videoStarted_) {
        if (!key || (!fileStart_ && pts < startMs_)) return Verdict::Before;
        if (!fileStart_) base_ = pts;
        videoStarted_ = true;
        opened_ = true;
    }
    return Verdict::Inside;
}

PieceCut::Verdict PieceCut::audio(int64_t pts) {
    if (audioPast_) return Verdict::After;
    if (hasVideo_) {
        if (videoEnd_ && pts >= *videoEnd_) audioPast_ = true;
        // Audio stored after the key frame yet presented before it belongs to the piece before.
        else if (!opened_ || (!fileStart_ && pts < base_)) return Verdict::Before;
    } else {
        if (pts < startMs_) return Verdict::Before;
        if (endMs_ != 0 && pts >= endMs_) audioPast_ = true;
    }
    return audioPast_ ? Verdict::After : Verdict::Inside;
}

bool PieceCut::ended() const {
    const bool videoDone = !hasVideo_ || videoEnd_.has_value();
    return videoDone && (!hasAudio_ || audioPast_);
}

int64_t PieceCut::videoDts(int64_t pts, std::optional<int64_t> dts) {
    int64_t chosen = dts.value_or(lastDts_ ? *lastDts_ + 1 : pts);
    // Example: with lastDts_ 100, a demuxer time of 100 or none gives 101; a first packet with pts
    // 40, no dts and base 50 gets 50.
    if (lastDts_ && chosen <= *lastDts_) chosen = *lastDts_ + 1;
    if (!lastDts_ && chosen < base_) chosen = base_;
    lastDts_ = chosen;
    return chosen;
}
