// Uptime, GUID texts and the pseudo-random generator.
#include "common/ServerUtil.h"

#include "common/AdditiveRandom.h"
#include "platform/Clock.h"
#include "platform/Random.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The monotonic clock read directly: the start tick is taken while the program is loaded, before main
// runs and before any replaceable clock can be relied on.
int64_t monotonicNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

const int64_t startTick = monotonicNowMs();

// Seeded from the kernel, so that the values it gives (RTSP session ids) differ from one run to the next.
AdditiveRandom& generator() {
    static AdditiveRandom* instance = [] {
        uint32_t seed = 0;
        if (!platform::fillRandomBytes(&seed, sizeof(seed))) seed = static_cast<uint32_t>(platform::wallNowMs());
        return new AdditiveRandom(seed);
    }();
    return *instance;
}

}  // namespace

int64_t ServerUtil::getUptime() { return monotonicNowMs() - startTick; }

std::string ServerUtil::newGuidString() {
    char text[platform::kGuidTextLength + 1];
    if (!platform::writeGuidText(text)) {
        // Session ids and tokens are made from these; a predictable or empty one would be worse than
        // stopping. The kernel's random source does not fail on a supported system.
        std::fputs("no random bytes from the kernel for an identifier\n", stderr);
        std::abort();
    }
    return std::string(text, platform::kGuidTextLength);
}

int ServerUtil::nextRandom() { return generator().next(); }

int ServerUtil::random32() {
    uint32_t first = static_cast<uint32_t>(nextRandom());
    uint32_t second = static_cast<uint32_t>(nextRandom());
    return static_cast<int>((((first >> 8) & 0xFFFF) << 16) | ((second >> 8) & 0xFFFF));
}
