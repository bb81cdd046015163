/*
 * Each getter builds its heap mutex once, as a thread-safe local static, and returns it on every
 * call.
 */
#include "server/config/ConfigMutexes.h"

std::mutex& configMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::mutex& recordListMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
