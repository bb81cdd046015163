#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Which file system a path is on, as the disk threads know their jobs: the longest mount point that the
// path starts with, matched by whole path components ("/mnt/a" holds "/mnt/a/x", not "/mnt/ab"). It is
// worked out from the text of the path alone, never by a call on the path, so that a question about a
// file on a disk that does not answer is answered at once. A path reached through a symbolic link is so
// counted under the file system of the link's own path, not of its target.
class MountTable {
public:
    // The mount points, in any order.
    explicit MountTable(std::vector<std::string> mountPoints);

    // The mount points of the text of a mountinfo file (/proc/self/mountinfo): the fifth field of each
    // line, with its octal escapes ("\040" for a space) undone.
    static std::vector<std::string> parseMountInfo(const std::string& text);
    // The devices (the third field, major:minor) of the lines of a mountinfo text whose file system
    // (the field after " - ") may ask a server even for bytes the page cache holds: network file
    // systems and FUSE mounts, whose cached reads may first ask whether the file changed.
    static std::vector<dev_t> parseServerDevices(const std::string& text);

    // The mount point of `path`; a relative path counts from `workingFolder`. "/" when no other matches
    // (or the table is empty).
    std::string mountOf(const std::string& path, const std::string& workingFolder = "/") const;

private:
    std::vector<std::string> m_mountPoints;  // normal forms, longest first
};

// The process's mount table, read at start and again when it changes: the kernel marks the open
// mountinfo file (POLLPRI) when anything is mounted or unmounted, and refresh() looks at that mark
// without waiting. Safe from any thread.
class WatchedMountTable {
public:
    // Reads /proc/self/mountinfo; without it (no /proc), every path counts under "/".
    WatchedMountTable();
    // A fixed table, for tests: never read again.
    explicit WatchedMountTable(std::vector<std::string> mountPoints);
    ~WatchedMountTable();
    WatchedMountTable(const WatchedMountTable&) = delete;
    WatchedMountTable& operator=(const WatchedMountTable&) = delete;

    // Rereads the table when the kernel marked it changed since it was last read.
    void refresh();
    // See MountTable::mountOf; a relative path counts from the working folder of the process at start.
    std::string mountOf(const std::string& path) const;
    // Whether a file of the device (a file's st_dev) is on a file system whose reads may ask a server
    // (see MountTable::parseServerDevices). False for every device of a fixed table.
    bool asksAServer(dev_t device) const;

private:
    void readLocked();

    int m_fd = -1;
    std::string m_workingFolder = "/";
    mutable std::mutex m_mutex;
    std::shared_ptr<const MountTable> m_table;  // m_mutex
    std::vector<dev_t> m_serverDevices;         // m_mutex
};
