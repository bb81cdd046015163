#pragma once

#include "outputs/ts/FlvElementaryParser.h"
#include "outputs/ts/TsMuxer.h"

#include <deque>
#include <string>
#include <vector>

// The FLV payloads of one live stream in, MPEG-TS chunks out: the parser and the muxer with one time
// origin for audio and video, the timestamp of the first frame muxed, so that both start near 0 on
// one timeline whatever the stream's own times are.
//
// The first program table lists every track the stream has, since some players take the first table
// and never look for a track added later: frames are held back until both the audio and the video
// configuration are known, at most kTrackWaitMs of media (or kMaxHeldFrames frames), after which the
// stream goes on with the tracks it has shown. A stream that sends both configurations before its
// first frame, as encoders do, is held back not at all.
//
// Not synchronised: one thread at a time uses it.
class FlvTsMuxing {
public:
    static constexpr int64_t kTrackWaitMs = 1000;
    static constexpr size_t kMaxHeldFrames = 128;

    FlvTsMuxing(std::string name, int64_t segmentMs) : m_parser(std::move(name)), m_muxer(segmentMs) {}

    // One FLV payload of that type with its timestamp (milliseconds); the chunks it made, in order: none
    // for a configuration, another codec, refused input, nothing to start from yet or a frame held back,
    // several when held frames go out.
    std::vector<TsChunk> push(int type, int64_t timestampMs, const uint8_t* payload, size_t length);
    void setAudioFallback(int samplingIndex, int channels) { m_parser.setAudioFallback(samplingIndex, channels); }

private:
    struct HeldFrame {
        int type = 0;
        int64_t timeMs = 0;
        ElementaryFrame frame;
    };

    // Whether the tracks are settled once `timeMs` arrived: every configuration known, or the wait over.
    bool tracksSettle(int64_t timeMs) const;
    void mux(int type, int64_t timeMs, const ElementaryFrame& frame, std::vector<TsChunk>& chunks);

    FlvElementaryParser m_parser;
    TsMuxer m_muxer;
    ElementaryFrame m_frame;
    bool m_originSet = false;
    int64_t m_originMs = 0;
    bool m_tracksSettled = false;
    std::deque<HeldFrame> m_held;
};
