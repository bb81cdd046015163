#pragma once

#include <optional>
#include <string>

// Moves `from` to `to` only when `to` does not exist yet: an existing file (a backup kept from an
// earlier run, a file someone else put there) is never replaced. False, with both names as they were,
// when `to` exists or the move fails.
[[nodiscard]] bool renameWithoutReplacing(const std::string& from, const std::string& to);

// Moves `path` aside to the first free name of path + ".bak", ".bak.1", ... ".bak.9", so that a file
// kept aside earlier is never replaced. The name taken; nullopt (errno set, `path` where it was) when the
// move fails for another reason than a name in use, or when all ten names are in use.
[[nodiscard]] std::optional<std::string> moveAsideAsBackup(const std::string& path);
