/*
 * Decides, one video message at a time, whether a live player gets it, from a snapshot of its
 * session's send queue. queueOf reads the queued bytes, the byte limit, the setting that names it
 * and the send lag. passes lets codec configuration through, starts shedding on lag, on passing
 * half the limit or on overflow, and ends it at a key frame once the queue is low. start resets
 * the dropped count and logs the cause.
 */
#include "streams/LiveVideoShedding.h"

#include "common/Log.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "netlib/NioSocketAcceptor.h"
#include "streams/FrameQueue.h"

LiveVideoShedding::Queue LiveVideoShedding::queueOf(const IoSession& session) {
    Queue queue;
    queue.bytes = session.getQueuedBytes();
    queue.byteLimit = session.getAcceptor()->maxQueuedBytes;
    queue.limitSetting = session.getAcceptor()->maxQueuedBytesSetting;
    queue.lagMs = session.getSendLagMs();
    return queue;
}

bool LiveVideoShedding::passes(VideoMessage& video, const Queue& queue) {
    const IoBuffer* payload = video.getData();
    const int64_t frameBytes = payload != nullptr ? payload->limit() : 0;
    // Checked before any shedding state, so configuration passes even mid-shedding; a null payload
    // counts as 0 bytes.
    if (payload != nullptr && QueuedFrame::isConfiguration(true, payload->array(), static_cast<size_t>(frameBytes))) {
        return true;
    }
    const bool lagging = m_lagLimitMs > 0 && queue.lagMs > m_lagLimitMs;
    // With a limit of 1000, 600 queued bytes (over 500) start shedding, as do 300 queued plus a
    // 800-byte frame (1100 over 1000).
    if (!m_shedding && (lagging || queue.bytes > queue.byteLimit / 2 || queue.bytes + frameBytes > queue.byteLimit)) {
        start(queue, frameBytes);
    }
    // Frame type 1 is an FLV key frame. These conditions exclude every start condition, so the
    // message that starts shedding can never also end it.
    if (m_shedding && !lagging && queue.bytes < queue.byteLimit / 4 && queue.bytes + frameBytes <= queue.byteLimit &&
        video.getFrameType() == 1) {
        m_shedding = false;
        logInfo("%s has caught up: its video goes on from a key frame after %llu dropped video messages",
                m_player.c_str(), static_cast<unsigned long long>(m_dropped));
    }
    // The key frame that ended shedding passes, so the player resumes decodable video.
    if (!m_shedding) return true;
    ++m_dropped;
    return false;
}

void LiveVideoShedding::start(const Queue& queue, int64_t frameBytes) {
    m_shedding = true;
    m_dropped = 0;
    if (m_lagLimitMs > 0 && queue.lagMs > m_lagLimitMs) {
        logInfo("%s is %llu ms behind: its video is dropped until it has caught up and a key frame comes",
                m_player.c_str(), static_cast<unsigned long long>(queue.lagMs));
    } else {
        logInfo("%s falls behind: %lld bytes wait for it and a video frame of %lld bytes comes, of a limit of %lld "
                "(%s); its video is dropped until its queue is below a quarter of the limit and a key frame comes",
                m_player.c_str(), static_cast<long long>(queue.bytes), static_cast<long long>(frameBytes),
                static_cast<long long>(queue.byteLimit), queue.limitSetting);
    }
}
