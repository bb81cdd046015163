/*
 * Reads the two test variables once into a function-local static and answers, for a file path,
 * whether it contains the configured part. holdRangeReadForTest asks that same question and, when
 * it holds, logs and then sleeps the calling thread for the configured period.
 */
#include "netlib/HeldRangeRead.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include "netlib/NetLog.h"
#include "platform/TestPeriods.h"

namespace {

constexpr int64_t kDefaultHoldMs = 30000;

struct HeldRangeRead {
    std::string part;
    int64_t holdMs = 0;
};

const HeldRangeRead& heldRangeRead() {
    static const HeldRangeRead held{platform::testText("ZELK_TEST_HELD_RANGE_READ"),
                                    platform::periodMs("ZELK_TEST_HELD_RANGE_READ_MS", kDefaultHoldMs)};
    return held;
}

}  // namespace

bool rangeReadHeldForTest(const std::string& path) {
    const HeldRangeRead& held = heldRangeRead();
    // std::string::find matches an empty part at index 0, so the empty() test comes first, and an
    // unset part then matches no path at all.
    return !held.part.empty() && path.find(held.part) != std::string::npos;
}

void holdRangeReadForTest(const std::string& path) {
    if (!rangeReadHeldForTest(path)) return;
    netLog(3, "test hook: the read of %s is held for %lld ms", path.c_str(),
           static_cast<long long>(heldRangeRead().holdMs));
    // The hung mount itself: the disk thread waits as it would inside the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(heldRangeRead().holdMs));
}
