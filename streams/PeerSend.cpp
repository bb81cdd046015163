/*
 * Keeps one message's bytes and sends them with non-blocking send calls. The stall time-out is
 * counted from the last progress.
 */
#include "streams/PeerSend.h"

#include <sys/socket.h>

#include <cerrno>

void PeerSend::add(const uint8_t* bytes, size_t length, int64_t nowMs) {
    // Once everything has gone, the buffer starts empty again and the stall clock restarts.
    if (empty()) {
        m_bytes.clear();
        m_sent = 0;
        m_progressMs = nowMs;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + length);
}

PeerSend::Result PeerSend::send(int socket, int64_t nowMs) {
    while (!empty()) {
        const ssize_t done =
            ::send(socket, m_bytes.data() + m_sent, m_bytes.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0) {
            m_sent += static_cast<size_t>(done);
            m_progressMs = nowMs;
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && nowMs - m_progressMs < m_timeoutMs) {
            return Result::kWaiting;
        }
        // A zero return, any other error, or a full socket past the time-out.
        return Result::kFailed;
    }
    return Result::kSent;
}
