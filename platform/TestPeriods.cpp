/*
 * Reads the tests' overrides from the environment: periodMs and boundBytes both go through
 * testValue, which keeps the default unless the variable holds a positive base-10 whole number.
 */
#include "platform/TestPeriods.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

// The positive whole number the variable holds, or `defaultValue`.
int64_t testValue(const char* variable, int64_t defaultValue) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return defaultValue;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Trailing text ("5ms"), overflow (ERANGE), zero and negatives all fall back; "250" gives 250.
    if (errno != 0 || *end != '\0' || value <= 0) return defaultValue;
    return value;
}

}  // namespace

int64_t periodMs(const char* variable, int64_t defaultMs) { return testValue(variable, defaultMs); }

int64_t boundBytes(const char* variable, int64_t defaultBytes) { return testValue(variable, defaultBytes); }

std::string testText(const char* variable) {
    const char* text = std::getenv(variable);
    return text == nullptr ? std::string() : std::string(text);
}

}  // namespace platform
