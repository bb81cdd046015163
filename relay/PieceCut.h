#pragma once

#include <cstdint>
#include <optional>

// Which packets of a file input belong to one split piece, and the piece's times. Pieces of one file are
// cut by separate jobs, each reading from its own seek, or one after another by one job that gives what a
// piece leaves past its end to the next piece's cut; either way they must join into the file again: every
// packet in exactly one piece, each piece starting at a key frame so that its first pictures decode.
//
// A piece's video runs, in decoding order, from the first key frame presented at or after its start to
// the first key frame presented at or after its end (that frame opens the next piece), so the B-frames
// that follow a key frame stay with it. Its audio covers the same presentation times. The decision rests
// on presentation times, which the file stores: decoding times are guessed by the demuxer and differ
// after a seek. Audio is decided as it arrives, which holds for files interleaved by decoding time, as
// muxers write them (audio presented after a key frame is stored after it).
//
// Times are milliseconds of the input. Used by one job thread.
class PieceCut {
public:
    enum class Verdict { Before, Inside, After };

    // `startMs` is the piece's start (for the file's first piece the input's first time: audio before
    // the first key frame then belongs to it), `endMs` its end or 0 for the end of the file.
    void reset(int64_t startMs, int64_t endMs, bool fileStart, bool hasVideo, bool hasAudio);

    Verdict video(int64_t pts, bool key);
    Verdict audio(int64_t pts);
    // Every stream has passed the piece's end: nothing later in the file belongs to it.
    bool ended() const;
    // What the piece's times are relative to: its first key frame's presentation time, or its start for
    // the file's first piece, so its audio and video keep their distance and begin near 0.
    int64_t base() const { return base_; }
    // The decoding time of the piece's next video packet: the demuxer's when known and above the one
    // before, else just above the one before; never below base(). Players reject a repeated decoding time.
    int64_t videoDts(int64_t pts, std::optional<int64_t> dts);

private:
    int64_t startMs_ = 0;
    int64_t endMs_ = 0;
    bool fileStart_ = false;
    bool hasVideo_ = false;
    bool hasAudio_ = false;
    bool opened_ = false;        // audio may go in
    bool videoStarted_ = false;  // the piece's first key frame has come
    std::optional<int64_t> videoEnd_;  // presentation time of the key frame that opens the next piece
    bool audioPast_ = false;
    int64_t base_ = 0;
    std::optional<int64_t> lastDts_;
};
