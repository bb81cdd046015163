/*
 * Connects RTMP sessions to the shared memory budget. It sets how much one address group may hold,
 * and it builds each session's holder. When the budget picks the session to give way, the holder's
 * eviction callback takes a SessionRef and returns a closure. That closure logs a line made by
 * evictionLine and closes the session.
 */
#include "rtmp/RtmpInputBudget.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/Log.h"
#include "common/ServerUtil.h"
#include "netlib/IoSession.h"
#include "netlib/SessionRef.h"
#include "rtmp/RtmpProtocolDecoder.h"

namespace {

std::string evictionLine(const std::string& client, const MemoryBudget::Eviction& why) {
    // The shift by 20 truncates to whole megabytes: a limit of 1.5 MB (1572864 bytes) prints as 1
    // MB.
    const long long budgetMb = static_cast<long long>(why.limitBytes >> 20);
    const std::string held = ServerUtil::formatSize(static_cast<uint64_t>(why.heldBytes));
    const double seconds = static_cast<double>(why.stalledMs) / 1000.0;
    // snprintf cuts a longer line short at 640 bytes rather than overflowing.
    char text[640];
    // shareFull picks the wording for a full address-group share, which also names the group and
    // its share; otherwise the whole budget was full.
    if (why.shareFull) {
        std::snprintf(text, sizeof(text),
                      "RTMP client %s is closed: the clients of %s hold their share of the memory budget of all "
                      "RTMP clients, %s of %lld MB (rtmp_input_memory_mb in conf/startup.xml), and of them this "
                      "one has gone longest without completing a message: it held %s for %.1f s",
                      client.c_str(), why.group.c_str(), ServerUtil::formatSize(static_cast<uint64_t>(why.shareBytes)).c_str(),
                      budgetMb, held.c_str(), seconds);
    } else {
        std::snprintf(text, sizeof(text),
                      "RTMP client %s is closed: the memory budget of all RTMP clients, %lld MB "
                      "(rtmp_input_memory_mb in conf/startup.xml), is full, and of the clients in it this one has "
                      "gone longest without completing a message: it held %s for %.1f s",
                      client.c_str(), budgetMb, held.c_str(), seconds);
    }
    return text;
}

}  // namespace

int64_t rtmpInputShare(int64_t limitBytes) {
    // Example: a 32 MB budget gives a quarter of 8 MB, but the floor of three 0x500000-byte
    // messages is 15 MB, so 15 MB is returned.
    return std::max(limitBytes / 4, int64_t{3} * RtmpProtocolDecoder::kMaxMessageSize);
}

std::unique_ptr<MemoryBudget::Holder> makeRtmpInputHolder(MemoryBudget& budget, IoSession* session) {
    // Chosen under the budget's lock, the session has not ended (its holder goes before it does): the
    // reference taken here keeps it for the close that follows on the chooser's thread.
    auto evict = [session](const MemoryBudget::Eviction& why) -> std::function<void()> {
        SessionRef held(session);
        return [held, why] {
            logError("%s", evictionLine(held->getRemoteIpForLog(), why).c_str());
            held->close();
        };
    };
    return std::make_unique<MemoryBudget::Holder>(budget, session->getRemoteIpForLog(), std::move(evict));
}
