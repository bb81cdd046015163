#pragma once

#include <cstdint>
#include <mutex>

// The BSD additive-feedback pseudo-random generator of type 3 (31 words of state, feedback separation
// 3), seeded as the BSD srandom seeds it, so that a given seed yields the BSD random() sequence. Safe
// from any thread.
class AdditiveRandom {
public:
    explicit AdditiveRandom(uint32_t seed);
    // The next 31-bit value.
    int next();

private:
    static constexpr int kDegree = 31;
    static constexpr int kSeparation = 3;
    std::mutex mutex_;  // guards the table and both indexes
    uint32_t table_[kDegree]{};
    int front_ = kSeparation;
    int rear_ = 0;
};
