#include "common/RenameNoReplace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Enough for every damaged file an operator has not looked at yet; past it nothing more is set aside.
constexpr int kBackupNames = 10;

}  // namespace

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails on an existing name just as well.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) != 0) {
        ::unlink(to.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> moveAsideAsBackup(const std::string& path) {
    for (int attempt = 0; attempt < kBackupNames; ++attempt) {
        std::string aside = path + ".bak" + (attempt == 0 ? "" : "." + std::to_string(attempt));
        if (renameWithoutReplacing(path, aside)) return aside;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}
