#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One hardware encoder found on the LAN, or the device record of a "ModifyIp" request.
struct EncoderRecord {
    std::string mac_addr;    // six lower-case hex bytes joined by ':'
    std::string ip_addr;     // dotted decimal
    std::string ip_mask;
    std::string ip_gateway;
    uint16_t web_port = 0;
    std::string version;
    std::string detail;      // the answer's second text: kept, never reported
    std::string username;    // "ModifyIp" only
    std::string pass;        // "ModifyIp" only
    int64_t lastSeenMs = 0;  // platform clock
};

// The encoders that the LAN scan has heard from, in the order of their first answer: the same MAC with
// another address replaces the entry (listed again at the end), the same address refreshes it at most
// once a second, and an encoder not refreshed for kDropAfterSeconds goes. Times are the platform clock's
// milliseconds. Safe from any thread.
class EncoderList {
public:
    static constexpr int64_t kRefreshAfterSeconds = 1;  // refreshed once more than this many whole seconds old
    static constexpr int64_t kDropAfterSeconds = 5;     // dropped once more than this many whole seconds old

    // Takes an answer heard at `nowMs`; true when it listed an encoder or changed one's address.
    bool take(EncoderRecord answer, int64_t nowMs);
    // Drops the encoders not heard from for more than kDropAfterSeconds whole seconds.
    void dropSilent(int64_t nowMs);
    // The encoders as a JSON array of {"ip_addr","ip_gateway","ip_mask","mac_addr","version","web_port"};
    // "[]" and a newline when there is none.
    std::string toJson() const;

private:
    mutable std::mutex m_mutex;
    std::vector<EncoderRecord> m_encoders;  // m_mutex
};
