#include "platform/TestPeriods.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

int64_t periodMs(const char* variable, int64_t defaultMs) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return defaultMs;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return defaultMs;
    return value;
}

}  // namespace platform
