#pragma once

#include <cstddef>

namespace platform {

// Fills `length` bytes from the kernel's random source (getrandom). Identifiers that act as secrets and
// the seeds of pseudo-random generators come from here. Safe in a signal handler. False only when the
// kernel cannot deliver, which on a supported system does not happen.
[[nodiscard]] bool fillRandomBytes(void* target, size_t length);

// Length of a GUID text without its terminator: "XXXXXXXX-XXXX-xxxx-XXXX-XXXXXXXXXXXX".
constexpr size_t kGuidTextLength = 36;

// Writes a new random (version 4) GUID as text into `target` (kGuidTextLength + 1 bytes, terminated):
// upper-case hexadecimal digits except for the third group, which is lower case. Safe in a signal
// handler (no allocation, no locale). False when no random bytes could be had; `target` is then "".
[[nodiscard]] bool writeGuidText(char* target);

}  // namespace platform
