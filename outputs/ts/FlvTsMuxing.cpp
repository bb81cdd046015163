/*
 * Drives one stream's payloads through the parser and, once the tracks are settled, into the muxer
 * on a shared time origin. Until then, frames wait in m_held and go out together, in arrival
 * order, right after declareTracks.
 */
#include "outputs/ts/FlvTsMuxing.h"

#include "media/MessageTypes.h"

std::vector<TsChunk> FlvTsMuxing::push(int type, int64_t timestampMs, const uint8_t* payload, size_t length) {
    std::vector<TsChunk> chunks;
    const bool frame = type == MessageType::kVideo   ? m_parser.video(payload, length, m_frame)
                       : type == MessageType::kAudio ? m_parser.audio(payload, length, m_frame)
                                                     : false;
    // Checked on every push, configuration payloads included, so the muxer learns of video from a
    // sequence header before any frame.
    if (m_parser.hasVideoConfiguration()) m_muxer.expectVideo();
    if (!frame) return chunks;
    // The origin is the first frame's time, not that of a configuration payload; a first frame at
    // 5000 ms goes out at 0.
    if (!m_originSet) {
        m_originSet = true;
        m_originMs = timestampMs;
    }
    const int64_t time = timestampMs - m_originMs;
    if (m_tracksSettled) {
        mux(type, time, m_frame, chunks);
        return chunks;
    }
    m_held.push_back(HeldFrame{type, time, std::move(m_frame)});
    // m_frame was moved into the hold, so it is reset before the parser fills it again.
    m_frame = ElementaryFrame();
    if (!tracksSettle(time)) return chunks;
    m_tracksSettled = true;
    m_muxer.declareTracks(m_parser.hasVideoConfiguration(), m_parser.hasAudioConfiguration(), m_parser.audioConfig());
    for (const HeldFrame& held : m_held) mux(held.type, held.timeMs, held.frame, chunks);
    m_held.clear();
    return chunks;
}

bool FlvTsMuxing::tracksSettle(int64_t timeMs) const {
    if (m_parser.hasVideoConfiguration() && m_parser.hasAudioConfiguration()) return true;
    // Times that step back end the wait too, rather than holding frames on a clock that does not run.
    const int64_t waited = timeMs - m_held.front().timeMs;
    // With the first held frame at 0, a frame at 1000 ms ends the wait; so does a frame at -60 ms.
    return waited >= kTrackWaitMs || waited < 0 || m_held.size() >= kMaxHeldFrames;
}

void FlvTsMuxing::mux(int type, int64_t timeMs, const ElementaryFrame& frame, std::vector<TsChunk>& chunks) {
    TsChunk chunk = type == MessageType::kVideo
                        ? m_muxer.writeVideo(frame.data.data(), frame.data.size(), timeMs, frame.compositionMs,
                                             frame.keyFrame)
                        : m_muxer.writeAudio(frame.data.data(), frame.data.size(), timeMs, m_parser.audioConfig());
    // A frame that made no packets adds no chunk.
    if (chunk.bytes) chunks.push_back(std::move(chunk));
}
