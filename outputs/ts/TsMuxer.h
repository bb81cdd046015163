#pragma once

#include "outputs/ts/TsChunk.h"
#include "outputs/ts/TsProgramTables.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Turns the H.264 access units and ADTS AAC frames of one live stream into a single-program MPEG-TS,
// one chunk of packets per frame. Times are milliseconds on one timeline shared by audio and video,
// starting near 0 (the engine sets the origin). PTS and DTS run 400 ms ahead of the PCR, so that audio
// a little behind the video and the first frames never make a PCR above a time stamp; the PCR rides on
// the video PID when there is video, else on the audio PID, in front of every frame of that stream.
//
// Segments (for HLS and the join points of HTTP-TS): a segment ends once it holds `segmentMs` of media,
// at the next video key frame (audio only: the next frame); every segment begins with PAT and PMT. The
// tables also go in front of every key frame and at least every 500 ms.
//
// Not synchronised: one thread at a time (the engine's mux steps) uses a muxer.
class TsMuxer {
public:
    static constexpr int64_t kDtsDelayMs = 400;
    static constexpr int64_t kTablesPeriodMs = 500;
    static constexpr int kFirstPid = 0x44;

    explicit TsMuxer(int64_t segmentMs);

    // With video announced (the stream's AVC configuration was seen), audio before the first video key
    // frame is dropped, so that the first segment opens with a key frame.
    void expectVideo() { m_videoExpected = true; }
    // Lists the tracks in the program tables before their first frames (video first), so that the first
    // tables already name every track the stream has; `audioConfig` is the 2-byte AudioSpecificConfig.
    void declareTracks(bool video, bool audio, const uint8_t audioConfig[2]);
    // One Annex-B access unit; compositionMs is the PTS - DTS offset (B-frames).
    TsChunk writeVideo(const uint8_t* accessUnit, size_t length, int64_t dtsMs, int32_t compositionMs, bool keyFrame);
    // One ADTS frame; `config` is the 2-byte AudioSpecificConfig for the PMT.
    TsChunk writeAudio(const uint8_t* adtsFrame, size_t length, int64_t dtsMs, const uint8_t config[2]);

    int videoPid() const { return m_video < 0 ? -1 : m_streams[m_video].program.pid; }
    int audioPid() const { return m_audio < 0 ? -1 : m_streams[m_audio].program.pid; }
    int pcrPid() const { return m_pcr < 0 ? 0x1FFF : m_streams[m_pcr].program.pid; }
    uint8_t pmtVersion() const { return m_pmtVersion; }

private:
    struct Stream {
        TsProgramStream program;
        uint8_t pesStreamId = 0;
        uint8_t continuity = 0;
        int64_t lastDts90 = -1;
    };

    int addStream(bool audio, const uint8_t* config, size_t configLength);
    TsChunk enterFrame(int stream, const uint8_t* data, size_t length, int64_t dtsMs, int64_t ptsMs, bool cutPoint,
                       bool keyFrame);
    void appendTables(std::vector<uint8_t>& out);
    std::vector<uint8_t> pesPacket(const Stream& stream, const uint8_t* data, size_t length, int64_t pts90, int64_t dts90);

    const int64_t m_segmentMs;
    std::vector<Stream> m_streams;
    int m_video = -1;
    int m_audio = -1;
    int m_pcr = -1;
    int m_nextPid = kFirstPid;
    uint16_t m_transportStreamId;
    uint8_t m_patVersion;
    uint8_t m_pmtVersion;
    uint8_t m_patContinuity = 0;
    uint8_t m_pmtContinuity = 0;
    bool m_videoExpected = false;
    bool m_keyFrameSeen = false;
    int64_t m_lastPcr90 = 0;
    int64_t m_lastTablesMs = 0;
    uint32_t m_segment = 0;
    int64_t m_segmentStartMs = 0;
};
