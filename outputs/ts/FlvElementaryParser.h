#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the muxer takes, made from one FLV audio or video payload.
struct ElementaryFrame {
    std::vector<uint8_t> data;  // an Annex-B access unit, or one ADTS frame
    bool keyFrame = false;
    int32_t compositionMs = 0;  // PTS - DTS of a video frame
};

// Reads the FLV payloads of one live stream: the AVC sequence header (SPS, PPS, NAL length size) and the
// AAC AudioSpecificConfig are kept; a stream whose sequence header holds no record gives its SPS and PPS
// from its first frame that holds both, and video starts there. AVC NAL units (length-prefixed or
// behind start codes, AvcNalUnits) become Annex-B access units with an access unit
// delimiter, and with SPS and PPS in front of every key frame that lacks them; raw AAC frames get an
// ADTS header. Only H.264 and AAC are carried. A payload whose lengths overrun it, or whose
// configuration cannot be carried, is refused: the first refusal of each kind is logged, with `name`.
//
// Not synchronised: one thread uses a parser.
class FlvElementaryParser {
public:
    explicit FlvElementaryParser(std::string name) : m_name(std::move(name)) {}

    // True when the payload is a frame to mux, then in `frame`.
    bool video(const uint8_t* payload, size_t length, ElementaryFrame& frame);
    bool audio(const uint8_t* payload, size_t length, ElementaryFrame& frame);
    // Used for raw AAC frames when the stream gave no AudioSpecificConfig: AAC LC with the stream's
    // sampling-frequency index and channel count.
    void setAudioFallback(int samplingIndex, int channels);

    bool hasVideoConfiguration() const { return !m_sps.empty(); }
    bool hasAudioConfiguration() const { return m_audioConfigured; }
    const uint8_t* audioConfig() const { return m_audioConfig; }

private:
    // The sets and NAL length size of an AVC sequence header tag body.
    bool readAvcConfiguration(const uint8_t* payload, size_t length);
    // The first SPS and PPS of a frame payload, when no sequence header gave them.
    bool takeInBandParameterSets(const uint8_t* payload, size_t length);
    bool readAudioConfiguration(const uint8_t* config, size_t length);
    void refuse(const char* what);

    const std::string m_name;
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    int m_nalLengthSize = 4;
    bool m_audioConfigured = false;
    uint8_t m_audioConfig[2] = {0, 0};
    int m_adtsProfile = 1;
    int m_samplingIndex = 4;
    int m_channels = 2;
    std::vector<std::string> m_refusalsLogged;
};
