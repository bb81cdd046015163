#pragma once

#include <string>

// Moves `from` to `to` only when `to` does not exist yet: an existing file (a backup kept from an
// earlier run, a file someone else put there) is never replaced. False, with both names as they were,
// when `to` exists or the move fails.
[[nodiscard]] bool renameWithoutReplacing(const std::string& from, const std::string& to);
