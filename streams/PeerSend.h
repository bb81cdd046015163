#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes of one message on their way to a peer, sent by a step on a shared thread that must not
// wait: the step hands a message over once the last one has gone (add) and sends what the socket takes
// now (send); the rest goes at the step's next run. A peer that takes nothing for the time-out has
// stalled, just as a blocking send with that send time-out would have found. One thread at a time.
class PeerSend {
public:
    enum class Result { kSent, kWaiting, kFailed };

    explicit PeerSend(int timeoutMs) : m_timeoutMs(timeoutMs) {}

    // Nothing waits to be sent.
    bool empty() const { return m_sent == m_bytes.size(); }
    // Queues the bytes after what waits; the stall clock starts now when nothing waited.
    void add(const uint8_t* bytes, size_t length, int64_t nowMs);
    // Sends what the socket takes without waiting: kSent when nothing is left, kWaiting when the rest
    // waits for the peer, kFailed when the connection failed or the peer took nothing for the time-out.
    Result send(int socket, int64_t nowMs);

private:
    const int m_timeoutMs;
    std::vector<uint8_t> m_bytes;
    size_t m_sent = 0;          // bytes of m_bytes gone
    int64_t m_progressMs = 0;   // when the peer last took bytes, or the first bytes were added
};
