#include "streams/JobTimeline.h"

int32_t JobTimeline::place(int32_t timestamp) {
    if (!m_started) {
        m_started = true;
        m_base = timestamp;
        m_origin = m_last < 0 ? 0 : m_last;
    }
    const int64_t t = m_origin + (int64_t(timestamp) - m_base);
    if (t > m_last) m_last = t;
    // The stream's clock is 32 bits wide and wraps after about 49 days; the stream compares by difference.
    return static_cast<int32_t>(static_cast<uint32_t>(t));
}
