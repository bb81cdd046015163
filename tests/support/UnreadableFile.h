#pragma once

#include <functional>
#include <string>
#include <sys/resource.h>

namespace testsupport {

// The ways a file that is there can fail to be read now, which no permission stops for root:
enum class Unreadable {
    NoDescriptors,  // a regular file with its bytes, whose open fails with EMFILE
    Folder,         // a folder in the file's place
    LinkLoop,       // a symbolic link to itself (ELOOP)
};
inline constexpr Unreadable kUnreadableWays[] = {Unreadable::NoDescriptors, Unreadable::Folder, Unreadable::LinkLoop};

// What a test calls the way, and the reason common/XmlFilePublish.h gives for it ("cannot be opened:
// Too many open files", ...).
const char* unreadableName(Unreadable way);
std::string unreadableReason(Unreadable way);

// Lowers the process's soft descriptor limit so that exactly `spare` more descriptors can be opened, as
// in a process that has run out of them; the limit comes back when the object goes. It holds for every
// thread of the process: only for a test whose other threads open nothing meanwhile. The sanitizers'
// check of a virtual call opens a pipe the first time it meets a class, so a test runs the code once
// before.
class ScarceDescriptors {
public:
    explicit ScarceDescriptors(int spare);
    ~ScarceDescriptors();
    ScarceDescriptors(const ScarceDescriptors&) = delete;
    ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

private:
    rlimit saved_{};
};

// A file at `path` that is there but cannot be read in the given way; the path is freed again when the
// object goes.
class UnreadableFile {
public:
    // `bytes` are the content of the NoDescriptors case's regular file.
    UnreadableFile(Unreadable way, std::string path, std::string bytes);
    ~UnreadableFile();
    UnreadableFile(const UnreadableFile&) = delete;
    UnreadableFile& operator=(const UnreadableFile&) = delete;

    // Runs `attempt` while the file cannot be read: for NoDescriptors, only `spare` descriptors can be
    // opened meanwhile (a lock file the attempt takes before the file, say).
    void whileUnreadable(const std::function<void()>& attempt, int spare = 0) const;
    // Empty when the path holds exactly what was put there (the bytes, the folder, the link) and nothing
    // was set aside beside it as path + ".bak"; otherwise what differs.
    std::string changes() const;

private:
    const Unreadable way_;
    const std::string path_;
    const std::string bytes_;
};

}  // namespace testsupport
