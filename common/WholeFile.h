#pragma once

#include <cstddef>
#include <string>

// Reads the whole file into `out`, bytes as they are (no line-end conversion); false (and `out`
// untouched) when it cannot be opened or read, or is larger than `maxBytes`.
[[nodiscard]] bool readFileBytes(const std::string& path, std::string& out, size_t maxBytes = 64u * 1024 * 1024);
