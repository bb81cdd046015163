#include "netlib/OpenedFile.h"

#include "common/DiskWriterPool.h"
#include "common/WriteParts.h"
#include "netlib/HeldRangeRead.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

bool lockWithoutWaiting(int descriptor, int operation) {
    int locked = 0;
    do {
        locked = flock(descriptor, operation | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

int64_t modifiedMsOf(const struct stat& info) {
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

}  // namespace

std::shared_ptr<OpenedFile> OpenedFile::open(const std::string& path) {
    // Without waiting: a FIFO put in a file's place would hold the opening thread (a network loop) until
    // someone writes to it. It is refused below; a regular file reads the same either way.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    bool usable = fstat(descriptor, &info) == 0;
    if (usable && !S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        usable = false;
    }
    if (!usable || !lockWithoutWaiting(descriptor, LOCK_SH)) {
        const int error = errno;  // EWOULDBLOCK: a writer holds the file
        ::close(descriptor);
        errno = error;
        return nullptr;
    }
    // The file system is told by the device of the file itself, links and bind mounts followed.
    const Reading reading = DiskWriterPool::calls().asksAServer(info.st_dev) || rangeReadHeldForTest(path)
                                ? Reading::kDiskThreads
                                : Reading::kLoopMayTry;
    return std::shared_ptr<OpenedFile>(
        new OpenedFile(descriptor, info.st_size, modifiedMsOf(info), path, std::string(), reading));
}

std::shared_ptr<OpenedFile> OpenedFile::sealedInMemory(const std::string& path, const std::vector<iovec>& parts) {
    const int descriptor = memfd_create("sealed-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    if (!writeParts(descriptor, parts) ||
        fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        fstat(descriptor, &info) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return nullptr;
    }
    return std::shared_ptr<OpenedFile>(
        new OpenedFile(descriptor, info.st_size, modifiedMsOf(info), path, std::string(), Reading::kSealed));
}

namespace {

constexpr size_t kSmallPage = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;

size_t roundedUp(size_t bytes, size_t page) { return (bytes + page - 1) & ~(page - 1); }

}  // namespace

int64_t OpenedFile::hugeCopyBytes(int64_t size) {
    const int64_t whole = size & ~static_cast<int64_t>(kHugePage - 1);
    return size - whole >= kHugeLastPieceBytes ? whole + static_cast<int64_t>(kHugePage) : whole;
}

int64_t OpenedFile::copyFootprint(int64_t size) {
    const int64_t huge = hugeCopyBytes(size);
    const int64_t rest = std::max<int64_t>(size - huge, huge > 0 ? 0 : 1);
    return huge + static_cast<int64_t>(roundedUp(static_cast<size_t>(rest), kSmallPage));
}

std::shared_ptr<OpenedFile> OpenedFile::copyInMemory(const OpenedFile& file) {
    if (file.size() > std::numeric_limits<int>::max()) {
        errno = EFBIG;
        return nullptr;
    }
    const auto length = static_cast<int>(file.size());
    const auto mapped = static_cast<size_t>(copyFootprint(file.size()));
    const auto huge = static_cast<size_t>(hugeCopyBytes(file.size()));
    // The huge pages start at a huge page's edge, or they could not be huge: a mapping one huge page
    // longer, of which what lies before the edge and after the copy is given back before it is touched.
    const size_t reserved = huge > 0 ? mapped + kHugePage : mapped;
    void* reservation = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reservation == MAP_FAILED) return nullptr;
    char* pages = static_cast<char*>(reservation);
    if (huge > 0) {
        pages = reinterpret_cast<char*>(roundedUp(reinterpret_cast<uintptr_t>(reservation), kHugePage));
        const auto before = static_cast<size_t>(pages - static_cast<char*>(reservation));
        if (before > 0) (void)munmap(reservation, before);
        if (reserved - before > mapped) (void)munmap(pages + mapped, reserved - before - mapped);
        (void)madvise(pages, huge, MADV_HUGEPAGE);
    }
    // The small pages never become huge, even where the system gives huge pages to any memory (`always`):
    // such a page would hold up to 2 MiB for them.
    if (mapped > huge) (void)madvise(pages + huge, mapped - huge, MADV_NOHUGEPAGE);
    // A program the server starts needs none of it.
    (void)madvise(pages, mapped, MADV_DONTFORK);
    const int got = file.readAt(0, pages, length);
    if (got >= 0 && got < length) errno = ENODATA;  // the file was cut short meanwhile
    // Read-only from here on: pages handed to a socket must never change.
    if (got != length || mprotect(pages, mapped, PROT_READ) != 0) {
        const int error = errno;
        (void)munmap(pages, mapped);
        errno = error;
        return nullptr;
    }
    return std::shared_ptr<OpenedFile>(new OpenedFile(-1, file.size(), file.modifiedMs(), file.path(), std::string(),
                                                      Reading::kCopy, pages, mapped));
}

std::shared_ptr<OpenedFile> OpenedFile::inMemory(const OpenedFile& file) {
    std::string bytes(static_cast<size_t>(file.size()), '\0');
    if (file.readAt(0, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) return nullptr;
    return std::shared_ptr<OpenedFile>(
        new OpenedFile(-1, file.size(), file.modifiedMs(), file.path(), std::move(bytes), Reading::kInMemory));
}

std::shared_ptr<OpenedFile> OpenedFile::keptWith(std::shared_ptr<OpenedFile> file, std::shared_ptr<void> holder) {
    struct Both {
        std::shared_ptr<OpenedFile> file;
        std::shared_ptr<void> holder;
    };
    auto both = std::make_shared<Both>(Both{std::move(file), std::move(holder)});
    OpenedFile* opened = both->file.get();
    return std::shared_ptr<OpenedFile>(std::move(both), opened);
}

OpenedFile::OpenedFile(int descriptor, int64_t size, int64_t modifiedMs, std::string path, std::string bytes,
                       Reading reading, char* memory, size_t memoryBytes)
    : m_descriptor(descriptor),
      m_reading(reading),
      m_size(size),
      m_modifiedMs(modifiedMs),
      m_path(std::move(path)),
      m_bytes(std::move(bytes)),
      m_memory(memory),
      m_memoryBytes(memoryBytes) {}

OpenedFile::~OpenedFile() {
    // Pages a socket or pipe still holds stay theirs until sent.
    if (m_memory != nullptr) (void)munmap(m_memory, m_memoryBytes);
    if (m_descriptor < 0) return;
    // A file of a disk: the last holder may be a loop, and the close of a file of a mount that does not
    // answer may wait for it (a network file system writes back and asks on close).
    const int descriptor = m_descriptor;
    // The close lets go of the shared lock too: no lock call is made here, where a loop may be. A disk
    // thread closes it at once, so that a file the open-file cache pushes out there is closed before the
    // next one is kept.
    if (m_reading == Reading::kSealed || DiskWriterPool::onDiskThread() ||
        !DiskWriterPool::calls().runCall(m_path, [descriptor] { ::close(descriptor); })) {
        ::close(descriptor);
    }
}

int OpenedFile::readAt(int64_t offset, void* buffer, int length) const {
    if (offset < 0 || length < 0) return -1;
    auto* target = static_cast<char*>(buffer);
    if (m_descriptor < 0) {
        const int64_t count = std::min<int64_t>(length, std::max<int64_t>(0, m_size - offset));
        const char* held = m_memory != nullptr ? m_memory : m_bytes.data();
        if (count > 0) std::memcpy(target, held + offset, static_cast<size_t>(count));
        return static_cast<int>(count);
    }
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

int OpenedFile::readWithoutWaiting(int64_t offset, void* buffer, int length) const {
    iovec part{buffer, static_cast<size_t>(length)};
    ssize_t got;
    do {
        got = ::preadv2(m_descriptor, &part, 1, offset, RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EOPNOTSUPP) m_loopReadsRefused.store(true, std::memory_order_relaxed);
    return static_cast<int>(got);
}

bool OpenedFile::lockShared() const { return m_descriptor < 0 || lockWithoutWaiting(m_descriptor, LOCK_SH); }

void OpenedFile::unlock() const {
    if (m_descriptor >= 0) (void)flock(m_descriptor, LOCK_UN);
}
