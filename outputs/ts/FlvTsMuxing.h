#pragma once

#include "outputs/ts/FlvElementaryParser.h"
#include "outputs/ts/TsMuxer.h"

#include <string>

// The FLV payloads of one live stream in, MPEG-TS chunks out: the parser and the muxer with one time
// origin for audio and video, the timestamp of the first frame muxed, so that both start near 0 on
// one timeline whatever the stream's own times are.
//
// Not synchronised: one thread uses it.
class FlvTsMuxing {
public:
    static constexpr int kAudio = 8;
    static constexpr int kVideo = 9;

    FlvTsMuxing(std::string name, int64_t segmentMs) : m_parser(std::move(name)), m_muxer(segmentMs) {}

    // One FLV payload of that type with its timestamp (milliseconds); the chunk it made, whose bytes are
    // null when it made none (a configuration, another codec, refused input, nothing to start from yet).
    TsChunk push(int type, int64_t timestampMs, const uint8_t* payload, size_t length);
    void setAudioFallback(int samplingIndex, int channels) { m_parser.setAudioFallback(samplingIndex, channels); }

private:
    FlvElementaryParser m_parser;
    TsMuxer m_muxer;
    ElementaryFrame m_frame;
    bool m_originSet = false;
    int64_t m_originMs = 0;
};
