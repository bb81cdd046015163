#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Puts the records that go to the media server in the order of their decoding times across sound and
// pictures, as a muxer interleaves its streams. A source read in arrival order (RTSP) gives pictures
// whose decoding times FFmpeg guesses from their presentation times; those trail the sound around them
// by up to a frame, and the server keeps a channel's times from going back by moving such a picture
// forward, which moves the time it is shown (B-frames shown out of step, two pictures at one time).
// A record waits until the other kind has reached its time, until it is kMaxWaitMs older than the
// newest record (a source whose other kind stopped), or until kMaxHeld records wait. At the start a
// kind may come seconds after the other (pictures begin at a key frame): a kind that has not come in the
// first kMaxStartWaitMs of media is taken to be absent, and the other no longer waits for it. Until told
// that the source has both kinds, records pass at once.
//
// A source whose decoding times are right is interleaved only until both kinds have come: the codec
// header of each kind goes out before that kind's first frame enters, so no frame of either leaves before
// both headers have gone, and the server knows the source's tracks at its first frame. One thread uses
// an object.
class MediaFrameInterleaver {
public:
    static constexpr int64_t kMaxWaitMs = 1000;
    static constexpr int64_t kMaxStartWaitMs = 5000;
    static constexpr size_t kMaxHeld = 512;

    // Whether the source has both sound and pictures: only then do records wait for each other, for good
    // or, with `untilBothCame`, until a record of each kind has come.
    void setBothKinds(bool both, bool untilBothCame = false) {
        m_bothKinds = both;
        m_untilBothCame = untilBothCame;
    }
    // Whether a record added now would go out at once: nothing waits, and nothing has to.
    bool passesThrough() const { return !m_bothKinds && m_heldCount == 0; }
    // A record of sound (`video` false) or pictures at its decoding time.
    void add(bool video, int64_t timeMs, std::vector<uint8_t> record);
    // The next record due, in decoding order; false when none is (yet). With `all`, every held record is due.
    bool next(std::vector<uint8_t>& record, bool all = false);
    void clear();

private:
    struct Held {
        int64_t timeMs;
        std::vector<uint8_t> record;
    };

    bool due(int kind, bool all) const;
    void take(int kind, std::vector<uint8_t>& record);

    bool m_bothKinds = false;
    bool m_untilBothCame = false;
    std::deque<Held> m_held[2];                        // sound, pictures: each in arrival order
    int64_t m_lastTimeMs[2] = {INT64_MIN, INT64_MIN};  // each kind's last time added
    int64_t m_firstMs = INT64_MIN;
    int64_t m_newestMs = INT64_MIN;
    size_t m_heldCount = 0;
};
