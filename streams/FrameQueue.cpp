#include "streams/FrameQueue.h"

#include <chrono>
#include <utility>

QueuedFrame QueuedFrame::of(bool video, int32_t timestamp, const uint8_t* body, size_t length) {
    QueuedFrame frame;
    frame.timestamp = timestamp;
    frame.video = video;
    if (length >= 1 && video) frame.keyFrame = (body[0] >> 4) == 1;
    if (length >= 2) {
        // AVC (codec 7) or AAC (sound format 10) with packet type 0: the decoder configuration.
        frame.configuration = body[1] == 0 && (video ? (body[0] & 0x0F) == 7 : (body[0] >> 4) == 10);
    }
    frame.body.assign(body, body + length);
    return frame;
}

void FrameQueue::push(QueuedFrame frame) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) return;
        const int64_t size = static_cast<int64_t>(frame.body.size());
        if (frame.video) m_sawVideo = true;
        if (!frame.configuration && m_bytes + size > m_maxBytes) {
            for (auto it = m_frames.begin(); it != m_frames.end();) {
                if (it->configuration) {
                    ++it;
                    continue;
                }
                m_bytes -= static_cast<int64_t>(it->body.size());
                it = m_frames.erase(it);
                ++m_dropped;
            }
            m_waitForKeyFrame = m_sawVideo;
        }
        if (m_waitForKeyFrame && !frame.configuration) {
            if (!(frame.video && frame.keyFrame)) {
                ++m_dropped;
                return;
            }
            m_waitForKeyFrame = false;
        }
        m_bytes += size;
        m_frames.push_back(std::move(frame));
    }
    m_wake.notify_one();
}

bool FrameQueue::pop(QueuedFrame& out, int waitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_stopped || !m_frames.empty(); });
    if (m_stopped || m_frames.empty()) return false;
    out = std::move(m_frames.front());
    m_frames.pop_front();
    m_bytes -= static_cast<int64_t>(out.body.size());
    return true;
}

void FrameQueue::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
    m_bytes = 0;
}

void FrameQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_frames.clear();
        m_bytes = 0;
    }
    m_wake.notify_all();
}

int64_t FrameQueue::droppedFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}
