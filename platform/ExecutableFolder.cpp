/*
 * Finds the running binary's folder through /proc/self/exe, or "./" when the link cannot be read.
 */
#include "platform/ExecutableFolder.h"

#include <unistd.h>

#include <climits>

namespace platform {

std::string executableFolder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return "./";
    std::string folder(path, static_cast<size_t>(length));
    // Keeps up to and including the last slash.
    return folder.substr(0, folder.rfind('/') + 1);
}

}  // namespace platform
