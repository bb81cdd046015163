#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Which file system a path is on, as the disk threads know their jobs: the longest mount point that the
// path starts with, matched by whole path components ("/mnt/a" holds "/mnt/a/x", not "/mnt/ab"), and the
// device mounted there, by which a file system is known: the mount points of one device (bind mounts of
// its folders) are one file system. It is worked out from the text of the path alone, never by a call on
// the path, so that a question about a file on a disk that does not answer is answered at once; a path is
// taken as written, so one reached through a symbolic link counts under the file system of the link's
// own path (the folders the settings name are resolved beforehand: see ResolvedFolders). Hosts of
// containers have thousands of mounts: building the table costs a step per mount, and a look-up a step
// per folder of the path, whatever the number of mounts.
class MountTable {
public:
    struct Mount {
        std::string point;
        std::string device;  // "major:minor"
        bool operator==(const Mount& other) const { return point == other.point && device == other.device; }
    };

    // The mount points, in any order, each a device of its own.
    explicit MountTable(const std::vector<std::string>& mountPoints);
    // A point listed more than once holds its last mount listed, which hides the earlier ones there (the
    // order of mountinfo).
    explicit MountTable(const std::vector<Mount>& mounts);

    // The path's components, with "", "." and ".." worked out from the text (a ".." above the root stays
    // at the root), joined again from the root: "/a//b/./c/" is "/a/b/c", and so is "a/b/c".
    static std::string normalPath(const std::string& path);

    // The mounts of the text of a mountinfo file (/proc/self/mountinfo): the fifth field of each line,
    // with its octal escapes ("\040" for a space) undone, and the third.
    static std::vector<Mount> parseMountInfo(const std::string& text);
    // The devices (the third field, major:minor) of the lines of a mountinfo text whose file system
    // (the field after " - ") may ask a server even for bytes the page cache holds: network file
    // systems and FUSE mounts, whose cached reads may first ask whether the file changed.
    static std::vector<dev_t> parseServerDevices(const std::string& text);

    // The mount point of `path`; a relative path counts from `workingFolder`. "/" when no other matches
    // (or the table is empty).
    std::string mountOf(const std::string& path, const std::string& workingFolder = "/") const;
    // The mount of `path`, as mountOf; the device of "/" is "/" when the table does not list "/".
    Mount fileSystemOf(const std::string& path, const std::string& workingFolder = "/") const;

private:
    std::unordered_map<std::string, std::string> m_devices;  // by the normal form of each point, its device
};

// The process's mount table, read at start and again when it changes: the kernel marks the open
// mountinfo file (POLLPRI) when anything is mounted or unmounted, and refresh() looks at that mark
// without waiting. Each look-up refreshes first, so that a file of a disk mounted a moment ago is
// charged to that disk, not to the folder it was mounted on. The thread that sees the mark reads the
// file and builds the new table with no lock that look-ups take, and swaps it in under a short one: the
// others meanwhile look up in the table before the change, as they would have a moment earlier. Safe
// from any thread.
class WatchedMountTable {
public:
    // Reads /proc/self/mountinfo; without it (no /proc), every path counts under "/".
    WatchedMountTable();
    // A fixed table, for tests: never read again.
    explicit WatchedMountTable(const std::vector<std::string>& mountPoints);
    explicit WatchedMountTable(std::vector<MountTable::Mount> mounts);
    ~WatchedMountTable();
    WatchedMountTable(const WatchedMountTable&) = delete;
    WatchedMountTable& operator=(const WatchedMountTable&) = delete;

    // Rereads the table when the kernel marked it changed since it was last read.
    void refresh();
    // See MountTable::mountOf and fileSystemOf; a relative path counts from the working folder of the
    // process at start.
    std::string mountOf(const std::string& path);
    MountTable::Mount fileSystemOf(const std::string& path);
    // Whether a file of the device (a file's st_dev) is on a file system whose reads may ask a server
    // (see MountTable::parseServerDevices). False for every device of a fixed table.
    bool asksAServer(dev_t device);

private:
    // What one reading of the mountinfo file says.
    struct Snapshot {
        Snapshot(const std::vector<MountTable::Mount>& mounts, std::vector<dev_t> devices);
        MountTable table;
        std::vector<dev_t> serverDevices;  // sorted: see MountTable::parseServerDevices
    };
    // Reads the mountinfo file and swaps in what it says; with m_reading held.
    void readAndSwap();
    std::shared_ptr<const Snapshot> snapshot() const;

    int m_fd = -1;
    std::string m_workingFolder = "/";
    std::mutex m_reading;  // one thread reads the file at a time (its offset is shared)
    mutable std::mutex m_mutex;  // held only to take or swap m_snapshot
    std::shared_ptr<const Snapshot> m_snapshot;  // m_mutex
};
