/*
 * Keeps the encoders heard on the LAN in one vector guarded by a mutex. take adds an answer or
 * refreshes its entry, dropSilent removes entries that have gone quiet, and toJson reports what is
 * left. Every method holds the lock for its whole run, and take and dropSilent must be given
 * milliseconds from the same clock.
 */
#include "admin/EncoderList.h"

#include "common/JsonText.h"

#include <json/value.h>

#include <iterator>

// Returns false for an answer from a known MAC at the same address, even when that answer
// refreshed the entry. With lastSeenMs 1000, now 2999 gives 1999/1000 = 1, which is not over 1, so
// nothing changes; now 3000 gives 2, so lastSeenMs becomes 3000.
bool EncoderList::take(EncoderRecord answer, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_encoders.begin(); it != m_encoders.end(); ++it) {
        if (it->mac_addr != answer.mac_addr) continue;
        if (it->ip_addr == answer.ip_addr) {
            if ((nowMs - it->lastSeenMs) / 1000 > kRefreshAfterSeconds) it->lastSeenMs = nowMs;
            return false;
        }
        // The break stops the loop before the erased iterator is used. Each MAC stays listed once,
        // because the new entry is appended only after any match is removed.
        m_encoders.erase(it);  // the encoder took another address: listed again with its new values
        break;
    }
    answer.lastSeenMs = nowMs;
    m_encoders.push_back(std::move(answer));
    return true;
}

void EncoderList::dropSilent(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_encoders.begin(); it != m_encoders.end();) {
        // Integer division sets the cut. With lastSeenMs 0, now 5999 gives 5 and the entry stays,
        // while 6000 gives 6 and it goes. erase returns the next iterator, so no entry is skipped.
        it = (nowMs - it->lastSeenMs) / 1000 > kDropAfterSeconds ? m_encoders.erase(it) : std::next(it);
    }
}

std::string EncoderList::toJson() const {
    // Starting as an array makes an empty list print "[]" and not null.
    Json::Value list(Json::arrayValue);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const EncoderRecord& encoder : m_encoders) {
        Json::Value entry;
        entry["mac_addr"] = encoder.mac_addr;
        entry["ip_addr"] = encoder.ip_addr;
        entry["ip_mask"] = encoder.ip_mask;
        entry["ip_gateway"] = encoder.ip_gateway;
        entry["version"] = encoder.version;
        entry["web_port"] = encoder.web_port;
        list.append(entry);
    }
    return toJsonText(list);
}
