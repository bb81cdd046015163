#include "relay/MediaFrameInterleaver.h"

#include <algorithm>

void MediaFrameInterleaver::add(bool video, int64_t timeMs, std::vector<uint8_t> record) {
    const int kind = video ? 1 : 0;
    m_held[kind].push_back({timeMs, std::move(record)});
    m_lastTimeMs[kind] = timeMs;
    if (m_firstMs == INT64_MIN) m_firstMs = timeMs;
    m_newestMs = std::max(m_newestMs, timeMs);
    ++m_heldCount;
    // Both kinds have come: what waits goes out in order, and what follows passes at once.
    if (m_untilBothCame && m_lastTimeMs[0] != INT64_MIN && m_lastTimeMs[1] != INT64_MIN) m_bothKinds = false;
}

bool MediaFrameInterleaver::next(std::vector<uint8_t>& record, bool all) {
    const bool haveSound = !m_held[0].empty();
    const bool havePictures = !m_held[1].empty();
    if (haveSound && havePictures) {
        take(m_held[1].front().timeMs < m_held[0].front().timeMs ? 1 : 0, record);
        return true;
    }
    const int kind = haveSound ? 0 : 1;
    if (!(haveSound || havePictures) || !due(kind, all)) return false;
    take(kind, record);
    return true;
}

bool MediaFrameInterleaver::due(int kind, bool all) const {
    const int64_t time = m_held[kind].front().timeMs;
    const int64_t otherLast = m_lastTimeMs[1 - kind];
    // The other kind's records come in order, so none still to come goes before one at or past `time`.
    if (all || !m_bothKinds || otherLast >= time || m_heldCount > kMaxHeld) return true;
    // The other kind has not come yet (at the start it may follow seconds later), or it has stopped.
    if (otherLast == INT64_MIN) return m_newestMs - m_firstMs >= kMaxStartWaitMs;
    return m_newestMs - time >= kMaxWaitMs;
}

void MediaFrameInterleaver::take(int kind, std::vector<uint8_t>& record) {
    record = std::move(m_held[kind].front().record);
    m_held[kind].pop_front();
    --m_heldCount;
}

void MediaFrameInterleaver::clear() {
    for (std::deque<Held>& held : m_held) held.clear();
    m_lastTimeMs[0] = m_lastTimeMs[1] = m_firstMs = m_newestMs = INT64_MIN;
    m_heldCount = 0;
}
