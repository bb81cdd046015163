#include "netlib/OpenedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::shared_ptr<OpenedFile> OpenedFile::open(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    int locked = -1;
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        do {
            locked = flock(descriptor, LOCK_SH | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
        ::close(descriptor);
        return nullptr;
    }
    const int64_t modifiedMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return std::shared_ptr<OpenedFile>(new OpenedFile(descriptor, info.st_size, modifiedMs, path));
}

OpenedFile::OpenedFile(int descriptor, int64_t size, int64_t modifiedMs, std::string path)
    : m_descriptor(descriptor), m_size(size), m_modifiedMs(modifiedMs), m_path(std::move(path)) {}

OpenedFile::~OpenedFile() { ::close(m_descriptor); }

int OpenedFile::readAt(int64_t offset, void* buffer, int length) const {
    if (offset < 0 || length < 0) return -1;
    auto* target = static_cast<char*>(buffer);
    int done = 0;
    while (done < length) {
        const ssize_t got = ::pread(m_descriptor, target + done, static_cast<size_t>(length - done), offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<int>(got);
    }
    return done;
}
