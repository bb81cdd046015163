#include "outputs/ts/FlvTsMuxing.h"

TsChunk FlvTsMuxing::push(int type, int64_t timestampMs, const uint8_t* payload, size_t length) {
    const bool frame = type == kVideo   ? m_parser.video(payload, length, m_frame)
                       : type == kAudio ? m_parser.audio(payload, length, m_frame)
                                        : false;
    if (m_parser.hasVideoConfiguration()) m_muxer.expectVideo();
    if (!frame) return TsChunk();
    if (!m_originSet) {
        m_originSet = true;
        m_originMs = timestampMs;
    }
    const int64_t time = timestampMs - m_originMs;
    if (type == kVideo) {
        return m_muxer.writeVideo(m_frame.data.data(), m_frame.data.size(), time, m_frame.compositionMs, m_frame.keyFrame);
    }
    return m_muxer.writeAudio(m_frame.data.data(), m_frame.data.size(), time, m_parser.audioConfig());
}
