#include "rtmp/Random.h"

#include <functional>
#include <thread>

#include "platform/Clock.h"

namespace {

// The calling thread's generator (splitmix64), seeded once from the clock and the thread. The C library's
// rand() takes a process-wide lock for every value, and a handshake draws about 3,000 of them: a flood of
// handshakes on every loop at once made the loops queue for that lock. Each 64-bit draw gives four
// 15-bit values, so a handshake's filler costs a few hundred draws rather than 3,000 divisions.
uint64_t& threadState() {
    thread_local uint64_t state =
        static_cast<uint64_t>(platform::nowMs()) ^ std::hash<std::thread::id>()(std::this_thread::get_id());
    return state;
}

inline uint64_t nextDraw(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr int kValueBits = 15;
constexpr int kValuesPerDraw = 64 / kValueBits;
constexpr uint64_t kValueMask = (1u << kValueBits) - 1;

}  // namespace

void Random::fill(uint8_t* bytes, int length) {
    uint64_t& state = threadState();
    int i = 0;
    while (i < length) {
        uint64_t draw = nextDraw(state);
        for (int k = 0; k < kValuesPerDraw && i < length; ++k, ++i, draw >>= kValueBits) {
            bytes[i] = static_cast<uint8_t>(static_cast<int>(draw & kValueMask) / 255);
        }
    }
}

int Random::nextInt() { return static_cast<int>(nextDraw(threadState()) & kValueMask); }
