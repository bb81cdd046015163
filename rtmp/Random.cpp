#include "rtmp/Random.h"

#include <functional>
#include <random>
#include <thread>

#include "platform/Clock.h"

namespace {

// The calling thread's generator, seeded once from the clock and the thread. The C library's rand() takes
// a process-wide lock for every value, and a handshake draws about 3,000 of them: a flood of handshakes on
// every loop at once made the loops queue for that lock.
std::minstd_rand& threadGenerator() {
    thread_local std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        static_cast<uint64_t>(platform::nowMs()) ^ std::hash<std::thread::id>()(std::this_thread::get_id())));
    return generator;
}

}  // namespace

void Random::fill(uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(nextInt() / 255);
}

int Random::nextInt() { return static_cast<int>(threadGenerator()() & 0x7FFF); }
