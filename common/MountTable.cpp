#include "common/MountTable.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace {

// "\040" and the like, as the kernel escapes spaces, tabs, new lines and backslashes in mount points.
std::string unescaped(std::string_view field) {
    std::string text;
    for (size_t at = 0; at < field.size(); ++at) {
        const auto isOctal = [&field](size_t n) { return n < field.size() && field[n] >= '0' && field[n] <= '7'; };
        if (field[at] == '\\' && isOctal(at + 1) && isOctal(at + 2) && isOctal(at + 3)) {
            text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

// The fields of a mountinfo line, split at spaces (the kernel escapes those within a field); at most `most`.
std::vector<std::string_view> fieldsOf(std::string_view line, size_t most) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (fields.size() < most) {
        while (at < line.size() && blank(line[at])) ++at;
        if (at == line.size()) break;
        size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// Calls `each` with every line of `text`, without its new line.
template <class Each>
void forEachLine(const std::string& text, Each each) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        each(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
}

std::vector<MountTable::Mount> ownDevices(const std::vector<std::string>& mountPoints) {
    std::vector<MountTable::Mount> mounts;
    for (const std::string& point : mountPoints) mounts.push_back({point, MountTable::normalPath(point)});
    return mounts;
}

}  // namespace

// Each disk call of a file asks it of the file's name: built in place, component by component, with no
// stream or list of parts.
std::string MountTable::normalPath(const std::string& path) {
    std::string normal;
    normal.reserve(path.size() + 1);
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const size_t length = end - start;
        if (length == 2 && path.compare(start, 2, "..") == 0) {
            normal.resize(normal.empty() ? 0 : normal.rfind('/'));  // every part kept starts with '/'
        } else if (length > 0 && !(length == 1 && path[start] == '.')) {
            normal += '/';
            normal.append(path, start, length);
        }
        start = end + 1;
    }
    return normal.empty() ? "/" : normal;
}

MountTable::MountTable(const std::vector<std::string>& mountPoints) : MountTable(ownDevices(mountPoints)) {}

MountTable::MountTable(const std::vector<Mount>& mounts) {
    m_devices.reserve(mounts.size());
    // A point mounted over keeps its latest mount, the one the paths under it reach: the last listed.
    for (const Mount& mount : mounts) m_devices[normalPath(mount.point)] = mount.device;
}

std::vector<MountTable::Mount> MountTable::parseMountInfo(const std::string& text) {
    std::vector<Mount> mounts;
    forEachLine(text, [&mounts](std::string_view line) {
        const std::vector<std::string_view> fields = fieldsOf(line, 5);
        if (fields.size() == 5) mounts.push_back({unescaped(fields[4]), std::string(fields[2])});
    });
    return mounts;
}

std::vector<dev_t> MountTable::parseServerDevices(const std::string& text) {
    // By type: the network file systems of Linux, and every FUSE mount ("fuse", "fuseblk", "fuse.sshfs").
    static const char* const kServerTypes[] = {"nfs",  "nfs4",  "cifs",      "smb3", "smbfs", "ceph",
                                               "9p",   "afs",   "glusterfs", "lustre", "ncpfs", "coda",
                                               "orangefs", "virtiofs"};
    std::vector<dev_t> devices;
    forEachLine(text, [&devices](std::string_view line) {
        const std::vector<std::string_view> fields = fieldsOf(line, SIZE_MAX);
        if (fields.size() < 3) return;
        // Optional fields come before the separator "-"; the type follows it.
        const auto separator = std::find(fields.begin() + 3, fields.end(), std::string_view("-"));
        if (separator == fields.end() || separator + 1 == fields.end()) return;
        const std::string_view type = *(separator + 1);
        bool server = type.compare(0, 4, "fuse") == 0;
        for (const char* known : kServerTypes) server = server || type == known;
        unsigned major = 0, minor = 0;
        if (server && std::sscanf(std::string(fields[2]).c_str(), "%u:%u", &major, &minor) == 2) {
            devices.push_back(makedev(major, minor));
        }
    });
    return devices;
}

std::string MountTable::mountOf(const std::string& path, const std::string& workingFolder) const {
    return fileSystemOf(path, workingFolder).point;
}

MountTable::Mount MountTable::fileSystemOf(const std::string& path, const std::string& workingFolder) const {
    // From the path up through its folders: the first that is a mount point is the longest that holds it.
    std::string folder = normalPath(!path.empty() && path[0] == '/' ? path : workingFolder + "/" + path);
    for (;;) {
        const auto found = m_devices.find(folder);
        if (found != m_devices.end()) return {folder, found->second};
        if (folder.size() == 1) return {"/", "/"};
        folder.resize(std::max<size_t>(1, folder.rfind('/')));  // every normal path starts with '/'
    }
}

WatchedMountTable::Snapshot::Snapshot(const std::vector<MountTable::Mount>& mounts, std::vector<dev_t> devices)
    : table(mounts), serverDevices(std::move(devices)) {
    std::sort(serverDevices.begin(), serverDevices.end());
}

WatchedMountTable::WatchedMountTable() : m_fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    // The working folder is asked of the kernel's own record, not of the disk it is on.
    char folder[4096];
    if (::getcwd(folder, sizeof folder) != nullptr) m_workingFolder = folder;
    std::lock_guard<std::mutex> reading(m_reading);
    readAndSwap();
}

WatchedMountTable::WatchedMountTable(const std::vector<std::string>& mountPoints)
    : m_snapshot(std::make_shared<const Snapshot>(ownDevices(mountPoints), std::vector<dev_t>{})) {}

WatchedMountTable::WatchedMountTable(std::vector<MountTable::Mount> mounts)
    : m_snapshot(std::make_shared<const Snapshot>(mounts, std::vector<dev_t>{})) {}

WatchedMountTable::~WatchedMountTable() {
    if (m_fd >= 0) ::close(m_fd);
}

void WatchedMountTable::refresh() {
    if (m_fd < 0) return;
    // The kernel clears the mark for the caller that sees it: that one reads. A second change seen meanwhile
    // waits for the first reading, then reads again.
    pollfd watched{m_fd, POLLPRI, 0};
    if (::poll(&watched, 1, 0) <= 0 || (watched.revents & (POLLPRI | POLLERR)) == 0) return;
    std::lock_guard<std::mutex> reading(m_reading);
    readAndSwap();
}

void WatchedMountTable::readAndSwap() {
    std::string text;
    if (m_fd >= 0 && ::lseek(m_fd, 0, SEEK_SET) == 0) {
        // Large reads: each read of the file has the kernel find its place among the mounts again.
        constexpr size_t kChunk = 1 << 16;
        for (;;) {
            const size_t had = text.size();
            text.resize(had + kChunk);
            const ssize_t got = ::read(m_fd, &text[had], kChunk);
            text.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
            if (got <= 0) break;
        }
    }
    auto fresh = std::make_shared<const Snapshot>(MountTable::parseMountInfo(text), MountTable::parseServerDevices(text));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snapshot.swap(fresh);  // the table before goes when its last look-up is done, outside the lock
}

std::shared_ptr<const WatchedMountTable::Snapshot> WatchedMountTable::snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_snapshot;
}

bool WatchedMountTable::asksAServer(dev_t device) {
    refresh();
    const std::shared_ptr<const Snapshot> now = snapshot();
    return std::binary_search(now->serverDevices.begin(), now->serverDevices.end(), device);
}

std::string WatchedMountTable::mountOf(const std::string& path) {
    refresh();
    return snapshot()->table.mountOf(path, m_workingFolder);
}

MountTable::Mount WatchedMountTable::fileSystemOf(const std::string& path) {
    refresh();
    return snapshot()->table.fileSystemOf(path, m_workingFolder);
}
