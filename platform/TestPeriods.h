#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A period of the programs' own (a keep-alive, a live edge) that the end-to-end tests shorten, so that
// they need not wait for the real one: the environment variable `variable` (the tests name them
// ZELK_TEST_..._MS), when it holds a positive whole number of milliseconds, stands for `defaultMs`.
// Nothing but the tests sets these variables; without one, every period keeps its default.
int64_t periodMs(const char* variable, int64_t defaultMs);
// The same for a bound in bytes of the programs' own (the tests name them ZELK_TEST_..._BYTES).
int64_t boundBytes(const char* variable, int64_t defaultBytes);
// A text of the tests' own (a name a test hook looks for): the variable's value, empty when it is not set.
std::string testText(const char* variable);

}  // namespace platform
