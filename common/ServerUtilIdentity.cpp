// Uptime, GUID texts and the pseudo-random generator.
#include "common/ServerUtil.h"

#include "platform/Clock.h"
#include "platform/Random.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// The monotonic clock read directly: the start tick is taken while the program is loaded, before main
// runs and before any replaceable clock can be relied on.
int64_t monotonicNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

const int64_t startTick = monotonicNowMs();

// The BSD additive-feedback generator of type 3: 31 words, feedback separation 3. It is seeded from the
// kernel, so that the values it gives (RTSP session ids) differ from one run to the next.
class AdditiveGenerator {
public:
    AdditiveGenerator() {
        uint32_t seed = 1;
        if (!platform::fillRandomBytes(&seed, sizeof(seed))) seed = static_cast<uint32_t>(platform::wallNowMs());
        // The seeding of the BSD generator: a Lehmer sequence fills the table, then 310 draws are discarded.
        int32_t word = static_cast<int32_t>(seed == 0 ? 1 : seed & 0x7FFFFFFF);
        table_[0] = static_cast<uint32_t>(word);
        for (int i = 1; i < kDegree; ++i) {
            int32_t hi = word / 127773;
            int32_t lo = word % 127773;
            word = 16807 * lo - 2836 * hi;
            if (word < 0) word += 2147483647;
            table_[i] = static_cast<uint32_t>(word);
        }
        front_ = kSeparation;
        rear_ = 0;
        for (int i = 0; i < kDegree * 10; ++i) next();
    }

    int next() {
        std::lock_guard<std::mutex> lock(mutex_);
        table_[front_] += table_[rear_];
        int result = static_cast<int>((table_[front_] >> 1) & 0x7FFFFFFF);
        front_ = (front_ + 1) % kDegree;
        rear_ = (rear_ + 1) % kDegree;
        return result;
    }

private:
    static constexpr int kDegree = 31;
    static constexpr int kSeparation = 3;
    std::mutex mutex_;  // guards the table and both indexes
    uint32_t table_[kDegree]{};
    int front_ = 0;
    int rear_ = 0;
};

AdditiveGenerator& generator() {
    static AdditiveGenerator* instance = new AdditiveGenerator;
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
