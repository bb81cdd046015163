/*
 * Writes through a mkostemp temporary named after the target, then renames it over the target;
 * every failure unlinks the temporary.
 */
#include "common/AtomicFileWrite.h"

#include "common/WriteParts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& content) {
    return writeParts(fd, {iovec{const_cast<char*>(content.data()), content.size()}});
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // fchmod replaces the 0600 that mkostemp creates with; fsync comes before the rename so the
    // renamed file holds all of the content.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    // close runs even after a failed step, and its own failure also fails the write.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
