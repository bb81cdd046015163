#include "common/AdditiveRandom.h"

AdditiveRandom::AdditiveRandom(uint32_t seed) {
    // A Lehmer sequence (16807 modulo 2^31 - 1, computed without overflow) fills the table; the first
    // 310 values are then discarded.
    int32_t word = static_cast<int32_t>(seed);
    if (word == 0) word = 1;
    table_[0] = static_cast<uint32_t>(word);
    for (int i = 1; i < kDegree; ++i) {
        int32_t hi = word / 127773;
        int32_t lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        table_[i] = static_cast<uint32_t>(word);
    }
    for (int i = 0; i < kDegree * 10; ++i) next();
}

int AdditiveRandom::next() {
    std::lock_guard<std::mutex> lock(mutex_);
    table_[front_] += table_[rear_];
    int result = static_cast<int>(table_[front_] >> 1);
    front_ = (front_ + 1) % kDegree;
    rear_ = (rear_ + 1) % kDegree;
    return result;
}
