#include "rtmp/Random.h"

#include <cstdlib>
#include <ctime>

Random::Random() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void Random::fill(uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(nextInt() / 255);
}

int Random::nextInt() {
    return std::rand() & 0x7FFF;
}
