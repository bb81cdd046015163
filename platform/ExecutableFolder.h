#pragma once

#include <string>

namespace platform {

// The folder of the running program, ending with '/'. /proc/self/exe resolves symlinks, so program
// folders hold a copy or a hard link of the binary, never a symlink to it.
std::string executableFolder();

}  // namespace platform
