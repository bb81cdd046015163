/*
 * Opens a path for writing only when a regular file stands there: the open never waits, fstat then
 * names the kind, anything else is closed and refused through refuse, which logs it, and only a
 * regular file has O_NONBLOCK cleared before it is returned. On failure errno holds the error of
 * the call that failed.
 */
#include "common/OpenForWriting.h"

#include "common/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "no regular file";
}

int refuse(const std::string& path, mode_t mode) {
    logError("%s is %s, not a regular file: it is not opened for writing", path.c_str(), kindOf(mode));
    return kNotRegularFile;
}

}  // namespace

int openRegularFileForWriting(const std::string& path, int flags, mode_t mode) {
    const int descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    struct stat info {};
    if (descriptor < 0) {
        // A FIFO that nobody reads refuses a writer that does not wait; what stands there is refused.
        const int error = errno;
        // The path is looked up again by stat here, since no descriptor exists to ask.
        if (error == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            return refuse(path, info.st_mode);
        }
        // Restored because the stat above may have overwritten it.
        errno = error;
        return -1;
    }
    if (fstat(descriptor, &info) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return refuse(path, info.st_mode);
    }
    const int status = fcntl(descriptor, F_GETFL);
    // Only O_NONBLOCK is cleared; the other status flags, such as O_APPEND, are kept.
    if (status < 0 || fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}
