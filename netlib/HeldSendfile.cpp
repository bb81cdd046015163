/*
 * Reads the two test variables once into a function-local static. holdSendfileForTest logs and
 * then sleeps the calling thread for the configured period when the path contains the configured
 * part.
 */
#include "netlib/HeldSendfile.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "netlib/NetLog.h"
#include "platform/TestPeriods.h"

namespace {

constexpr int64_t kDefaultHoldMs = 30000;

struct HeldSendfile {
    std::string part;
    int64_t holdMs = 0;
};

const HeldSendfile& heldSendfile() {
    static const HeldSendfile held{platform::testText("ZELK_TEST_HELD_SENDFILE"),
                                   platform::periodMs("ZELK_TEST_HELD_SENDFILE_MS", kDefaultHoldMs)};
    return held;
}

}  // namespace

void holdSendfileForTest(const std::string& path) {
    const HeldSendfile& held = heldSendfile();
    // An empty part means the hook is off; testing empty() first matters because find would match
    // an empty part in every path.
    if (held.part.empty() || path.find(held.part) == std::string::npos) return;
    netLog(3, "test hook: the send of %s is held for %lld ms", path.c_str(), static_cast<long long>(held.holdMs));
    // The hung disk itself: the loop waits as it would inside sendfile.
    std::this_thread::sleep_for(std::chrono::milliseconds(held.holdMs));
}
