#include "streams/CatchUpCache.h"

#include "media/MediaMessages.h"
#include "media/RTMPMessage.h"
#include "netlib/IoSession.h"

#include <atomic>

namespace {

// The server's default max_buffer_size, until start-up sets the configured one.
constexpr int64_t kDefaultQueueBytes = 5242880;

std::atomic<int64_t> g_byteLimit{kDefaultQueueBytes / 8 * 3};
std::atomic<size_t> g_messageLimit{static_cast<size_t>(IoSession::maxQueuedBuffers) / 4 * 3};

bool startsWithKeyFrame(const RTMPMessage& message) {
    const BaseMessage* body = message.getBody();
    return body->kind() == MessageKind::kVideo &&
           static_cast<const VideoMessage*>(body)->getFrameType() == 1;
}

}  // namespace

void CatchUpCache::setSendQueueLimits(int64_t maxQueuedBytes, size_t maxQueuedBuffers) {
    g_byteLimit = maxQueuedBytes / 8 * 3;
    g_messageLimit = maxQueuedBuffers / 4 * 3;
}

int64_t CatchUpCache::byteLimit() { return g_byteLimit.load(); }

size_t CatchUpCache::messageLimit() { return g_messageLimit.load(); }

bool CatchUpCache::add(std::shared_ptr<RTMPMessage> envelope, bool video, bool keyFrame, int64_t payloadBytes) {
    if (keyFrame) {
        clear();
        m_waitsForKeyFrame = false;
    }
    const int64_t byteLimit = CatchUpCache::byteLimit();
    if (m_messages.size() >= messageLimit() || m_bytes + payloadBytes > byteLimit) {
        // A joiner would be cut off by its queue limit: start again from the next key frame (inter frames
        // before it would be dropped by every joiner anyway).
        clear();
        m_waitsForKeyFrame = true;
    }
    if (payloadBytes > byteLimit || (video && m_waitsForKeyFrame)) return false;
    m_messages.push_back(std::move(envelope));
    m_sizes.push_back(payloadBytes);
    m_bytes += payloadBytes;
    while (!startsWithKeyFrame(*m_messages.front()) && m_messages.size() > kMaxWithoutKeyFrame) dropFront();
    return true;
}

void CatchUpCache::clear() {
    m_messages.clear();
    m_sizes.clear();
    m_bytes = 0;
}

void CatchUpCache::dropFront() {
    m_bytes -= m_sizes.front();
    m_sizes.pop_front();
    m_messages.pop_front();
}
