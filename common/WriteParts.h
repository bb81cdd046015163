#pragma once

#include <sys/uio.h>

#include <vector>

// Writes every byte of `parts` to the descriptor, one after the other, with as few gathering writes
// (writev) as the kernel allows; empty parts are skipped. False, with errno saying why, when a write
// fails or writes nothing. Safe from any thread.
[[nodiscard]] bool writeParts(int descriptor, const std::vector<iovec>& parts);
