/*
 * Queues FLV audio and video frames for one sender under a byte limit. of classifies a tag body as
 * a key frame or a sequence header. push applies the limit: it drops everything waiting except the
 * latest headers, then skips frames up to a video key frame. pop hands frames out oldest first,
 * and stop ends the queue for good.
 */
#include "streams/FrameQueue.h"

#include "files/FlvFormat.h"

#include <iterator>
#include <utility>

QueuedFrame QueuedFrame::of(bool video, int32_t timestamp, const uint8_t* body, size_t length) {
    QueuedFrame frame;
    frame.timestamp = timestamp;
    frame.video = video;
    // The FLV video frame type sits in the upper four bits of the first byte, and 1 is a key
    // frame.
    if (length >= 1 && video) frame.keyFrame = (body[0] >> 4) == 1;
    frame.configuration = isConfiguration(video, body, length);
    frame.body.assign(body, body + length);
    return frame;
}

bool QueuedFrame::isConfiguration(bool video, const uint8_t* body, size_t length) {
    // AVC or AAC with packet type 0: the decoder configuration.
    return length >= 2 && body[1] == 0 &&
           (video ? (body[0] & 0x0F) == FlvFormat::kAvcCodecId : (body[0] >> 4) == FlvFormat::kAacSoundFormat);
}

void FrameQueue::push(QueuedFrame frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return;
    const int64_t size = static_cast<int64_t>(frame.body.size());
    if (frame.video) m_sawVideo = true;
    if (frame.configuration) dropWaitingHeaderLocked(frame.video);
    // Headers never trigger a drop. With the default limit of 8388608 bytes, 8000000 waiting plus
    // a 500000-byte frame overflows. Media is then dropped, and if video was ever seen, new frames
    // are skipped until a video key frame.
    if (!frame.configuration && m_bytes + size > m_maxBytes) {
        dropMediaLocked();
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

void FrameQueue::dropWaitingHeaderLocked(bool video) {
    // The last queued frame of this kind, if it is a header, has nothing after it that needs it.
    for (auto it = m_frames.rbegin(); it != m_frames.rend(); ++it) {
        if (it->video != video) continue;
        if (!it->configuration) return;
        m_bytes -= static_cast<int64_t>(it->body.size());
        // next(it).base() is the forward iterator to the same element the reverse iterator names.
        // This removal is not counted in m_dropped.
        m_frames.erase(std::next(it).base());
        return;
    }
}

void FrameQueue::dropMediaLocked() {
    // What is left is the latest header of each kind, for the frames from the next key frame on.
    bool keptVideoHeader = false;
    bool keptAudioHeader = false;
    for (auto it = m_frames.rbegin(); it != m_frames.rend();) {
        bool& kept = it->video ? keptVideoHeader : keptAudioHeader;
        if (it->configuration && !kept) {
            kept = true;
            ++it;
            continue;
        }
        m_bytes -= static_cast<int64_t>(it->body.size());
        // erase returns the element after the erased one. As a reverse iterator that names the
        // element before it, which is the next one to visit.
        it = std::make_reverse_iterator(m_frames.erase(std::next(it).base()));
        ++m_dropped;
    }
}

bool FrameQueue::pop(QueuedFrame& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_frames.clear();
    m_bytes = 0;
}

int64_t FrameQueue::droppedFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}
