#include "common/MountTable.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace {

// "\040" and the like, as the kernel escapes spaces, tabs, new lines and backslashes in mount points.
std::string unescaped(const std::string& field) {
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

MountTable::MountTable(std::vector<Mount> mounts) : m_mounts(std::move(mounts)) {
    for (Mount& mount : m_mounts) mount.point = normalPath(mount.point);
    // A point mounted over keeps its latest mount, the one the paths under it reach: the last listed.
    std::stable_sort(m_mounts.begin(), m_mounts.end(),
                     [](const Mount& a, const Mount& b) { return a.point.size() > b.point.size(); });
    std::vector<Mount> latest;
    for (auto mount = m_mounts.rbegin(); mount != m_mounts.rend(); ++mount) {
        const auto samePoint = [&mount](const Mount& kept) { return kept.point == mount->point; };
        if (std::none_of(latest.begin(), latest.end(), samePoint)) latest.push_back(*mount);
    }
    std::reverse(latest.begin(), latest.end());
    m_mounts = std::move(latest);
}

std::vector<MountTable::Mount> MountTable::parseMountInfo(const std::string& text) {
    std::vector<Mount> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        Mount mount;
        for (int n = 0; n < 5 && fields >> field; ++n) {
            if (n == 2) mount.device = field;
            if (n == 4) mounts.push_back({unescaped(field), mount.device});
        }
    }
    return mounts;
}

std::vector<dev_t> MountTable::parseServerDevices(const std::string& text) {
    // By type: the network file systems of Linux, and every FUSE mount ("fuse", "fuseblk", "fuse.sshfs").
    static const char* const kServerTypes[] = {"nfs",  "nfs4",  "cifs",      "smb3", "smbfs", "ceph",
                                               "9p",   "afs",   "glusterfs", "lustre", "ncpfs", "coda",
                                               "orangefs", "virtiofs"};
    std::vector<dev_t> devices;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, field;
        if (!(fields >> id >> parent >> device)) continue;
        // Optional fields come before the separator "-"; the type follows it.
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (!(fields >> type)) continue;
        bool server = type.compare(0, 4, "fuse") == 0;
        for (const char* known : kServerTypes) server = server || type == known;
        unsigned major = 0, minor = 0;
        if (server && std::sscanf(device.c_str(), "%u:%u", &major, &minor) == 2) devices.push_back(makedev(major, minor));
    }
    return devices;
}

std::string MountTable::mountOf(const std::string& path, const std::string& workingFolder) const {
    return fileSystemOf(path, workingFolder).point;
}

MountTable::Mount MountTable::fileSystemOf(const std::string& path, const std::string& workingFolder) const {
    const std::string normal = normalPath(!path.empty() && path[0] == '/' ? path : workingFolder + "/" + path);
    for (const Mount& mount : m_mounts) {
        const std::string& point = mount.point;
        const bool under = normal.size() > point.size() && normal[point.size()] == '/' &&
                           normal.compare(0, point.size(), point) == 0;
        if (point.size() == 1 || normal == point || under) return mount;  // "/": every point starts with '/'
    }
    return {"/", "/"};
}

WatchedMountTable::WatchedMountTable() : m_fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    // The working folder is asked of the kernel's own record, not of the disk it is on.
    char folder[4096];
    if (::getcwd(folder, sizeof folder) != nullptr) m_workingFolder = folder;
    std::lock_guard<std::mutex> lock(m_mutex);
    readLocked();
}

WatchedMountTable::WatchedMountTable(const std::vector<std::string>& mountPoints)
    : m_table(std::make_shared<const MountTable>(mountPoints)) {}

WatchedMountTable::WatchedMountTable(std::vector<MountTable::Mount> mounts)
    : m_table(std::make_shared<const MountTable>(std::move(mounts))) {}

WatchedMountTable::~WatchedMountTable() {
    if (m_fd >= 0) ::close(m_fd);
}

void WatchedMountTable::refresh() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) return;
    pollfd watched{m_fd, POLLPRI, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLPRI | POLLERR)) != 0) readLocked();
}

void WatchedMountTable::readLocked() {
    std::string text;
    if (m_fd >= 0 && ::lseek(m_fd, 0, SEEK_SET) == 0) {
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    m_table = std::make_shared<const MountTable>(MountTable::parseMountInfo(text));
    m_serverDevices = MountTable::parseServerDevices(text);
}

bool WatchedMountTable::asksAServer(dev_t device) {
    refresh();
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_serverDevices.begin(), m_serverDevices.end(), device) != m_serverDevices.end();
}

std::shared_ptr<const MountTable> WatchedMountTable::table() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

std::string WatchedMountTable::mountOf(const std::string& path) {
    refresh();
    return table()->mountOf(path, m_workingFolder);
}

MountTable::Mount WatchedMountTable::fileSystemOf(const std::string& path) {
    refresh();
    return table()->fileSystemOf(path, m_workingFolder);
}
