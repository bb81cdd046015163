#pragma once

#include <string>
#include <sys/types.h>

// Publishes `content` as the file `path`: written to a temporary file beside it, flushed to disk and
// renamed over the old file, so a crash leaves either the old or the new file, never half of one.
// `mode` is the new file's permission (0600 for files that hold keys or passwords). False, with the old
// file untouched, when any step fails.
[[nodiscard]] bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode);
