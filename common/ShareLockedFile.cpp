#include "common/ShareLockedFile.h"

#include "common/KeptFileHolders.h"
#include "common/OpenForWriting.h"
#include "common/WriteParts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace {

bool lockWithoutWaiting(int handle, int lock) {
    int locked;
    do {
        locked = flock(handle, lock | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

}  // namespace

ShareLockedFile::~ShareLockedFile() {
    if (closeOnDelete_ && handle_ >= 0) ::close(handle_);
}

bool ShareLockedFile::open(const std::string& name, Access access, bool truncate) {
    int handle = -1;
    if (access == Access::Read) {
        handle = ::open(name.c_str(), O_CLOEXEC | O_RDONLY);
        if (handle < 0) return false;
        // A folder opens for reading on Linux, but it is no file to read: callers take an open that works
        // for a file.
        struct stat info {};
        if (fstat(handle, &info) != 0 || S_ISDIR(info.st_mode)) {
            const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
            ::close(handle);
            errno = error;
            return false;
        }
    } else {
        handle = openRegularFileForWriting(name, O_WRONLY | O_CREAT, 0644);
        if (handle < 0) return false;
    }
    const int lock = access == Access::Read ? LOCK_SH : LOCK_EX;
    bool locked = lockWithoutWaiting(handle, lock);
    // Refused, perhaps only because this process keeps the file open for its readers (a file the HTTP
    // port served a while ago): a writer of this process has such a file let go of, and tries once more.
    if (!locked && errno == EWOULDBLOCK && access == Access::Write) {
        if (KeptFileHolders::letGoUnread(handle)) {
            locked = lockWithoutWaiting(handle, lock);
        } else {
            errno = EWOULDBLOCK;
        }
    }
    if (!locked || (truncate && ftruncate(handle, 0) != 0)) {
        const int error = errno;  // EWOULDBLOCK: another holder keeps the file from this one
        ::close(handle);
        errno = error;
        return false;
    }
    handle_ = handle;
    closeOnDelete_ = true;
    fileName_ = name;
    return true;
}

int ShareLockedFile::read(void* buffer, int count) {
    if (handle_ < 0 || count < 0) return -1;
    auto* target = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        ssize_t got = ::read(handle_, target + done, static_cast<size_t>(count - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<int>(got);
    }
    return done;
}

int ShareLockedFile::readAt(uint64_t offset, void* buffer, int count) {
    if (handle_ < 0 || count < 0 || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return -1;
    auto* target = static_cast<char*>(buffer);
    int done = 0;
    while (done < count) {
        ssize_t got = ::pread(handle_, target + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<int>(got);
    }
    return done;
}

bool ShareLockedFile::write(const void* data, int count) {
    if (handle_ < 0 || count < 0) return false;
    return writeParts(handle_, {iovec{const_cast<void*>(data), static_cast<size_t>(count)}});
}

int64_t ShareLockedFile::seek(uint64_t offset, Origin origin, bool forward) {
    if (handle_ < 0) return -1;
    int64_t base = 0;
    if (origin == Origin::Current) base = getPosition();
    if (origin == Origin::End) base = getLength();
    if (base < 0 || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return -1;
    auto distance = static_cast<int64_t>(offset);
    if (forward && distance > std::numeric_limits<int64_t>::max() - base) return -1;
    int64_t target = forward ? base + distance : base - distance;
    if (target < 0) return -1;
    off_t reached = lseek(handle_, static_cast<off_t>(target), SEEK_SET);
    return reached < 0 ? -1 : static_cast<int64_t>(reached);
}

int64_t ShareLockedFile::getPosition() const {
    if (handle_ < 0) return -1;
    off_t position = lseek(handle_, 0, SEEK_CUR);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t ShareLockedFile::getLength() const {
    struct stat info {};
    if (handle_ < 0 || fstat(handle_, &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

bool ShareLockedFile::truncate(uint64_t length) {
    if (handle_ < 0 || length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    int result = 0;
    do {
        result = ftruncate(handle_, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool ShareLockedFile::close() {
    if (handle_ < 0) return true;
    // The descriptor is gone whatever close reports (Linux never leaves it open), and so is its lock.
    int result = ::close(handle_);
    handle_ = -1;
    closeOnDelete_ = false;
    fileName_.clear();
    return result == 0;
}
