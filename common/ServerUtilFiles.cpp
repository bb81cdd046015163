// Folders, file sizes, whole reads and writes, directory listings and drives.
#include "common/ServerUtil.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <cstdio>

// Makes every prefix of `path` that ends before a '/', then `path` itself, with mode 0755; for
// "/srv/a/b" that is "/srv", "/srv/a" and "/srv/a/b". Folders that already exist are not errors,
// and the result is 0 only when `path` is a directory at the end, otherwise the first errno seen
// or ENOTDIR.
int ServerUtil::createDirectories(const std::string& path) {
    // The first folder that could not be made says why: those below it then fail only for want of it.
    int firstError = 0;
    auto make = [&firstError](const std::string& folder) {
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST && firstError == 0) firstError = errno;
    };
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        // A slash at position 0 is the root, which is not made.
        if (slash > 0) make(path.substr(0, slash));
    }
    make(path);
    struct stat made {};
    // An ordinary file in the way also gives EEXIST, so this check, not the mkdir results, decides
    // success.
    if (stat(path.c_str(), &made) == 0 && S_ISDIR(made.st_mode)) return 0;
    return firstError != 0 ? firstError : ENOTDIR;
}

int64_t ServerUtil::freeBytesBeside(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The folder holding `path`: "name" gives ".", "/name" gives "/", "a/b" gives "a"; the named
    // file itself need not exist.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs disk {};
    if (statvfs(folder.c_str(), &disk) != 0) return -1;
    // f_bavail counts blocks free to unprivileged users, so space kept for the superuser is left
    // out; -1 above means the folder could not be queried.
    return static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
}

int64_t ServerUtil::getFileSize(const std::string& path) {
    struct stat info {};
    // A missing or unreadable file gives 0, the same as an empty one.
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.st_size);
}

bool ServerUtil::readFully(FILE* file, char* buffer, int length) {
    if (length <= 0) return true;
    if (file == nullptr) return false;
    int done = 0;
    while (done < length) {
        size_t got = fread(buffer + done, 1, static_cast<size_t>(length - done), file);
        // fread may return fewer bytes than asked, so the loop goes on; 0 means end of file or an
        // error, and the bytes already read stay in `buffer`.
        if (got == 0) return false;
        done += static_cast<int>(got);
    }
    return true;
}

bool ServerUtil::writeFully(FILE* file, const char* buffer, int length) {
    if (length <= 0) return true;
    if (file == nullptr) return false;
    int done = 0;
    while (done < length) {
        size_t put = fwrite(buffer + done, 1, static_cast<size_t>(length - done), file);
        // Nothing written means an error; bytes before it may already be in the stream.
        if (put == 0) return false;
        done += static_cast<int>(put);
    }
    return true;
}

void ServerUtil::listFiles(std::vector<FileEntry>* out, const std::string& pattern, bool recursive) {
    size_t slash = pattern.rfind('/');
    std::string entryPath = slash == std::string::npos ? pattern : pattern.substr(0, slash);
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : entryPath);
    std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);

    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return;
    while (dirent* found = readdir(directory)) {
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // With flags 0, '*' also matches names that start with a dot, and the pattern filters
        // folders too, so a folder whose name does not match is neither listed nor walked.
        if (fnmatch(namePattern.c_str(), name, 0) != 0) continue;

        FileEntry entry;
        entry.name = name;
        entry.path = entryPath;
        std::string full = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
        bool isLink = found->d_type == DT_LNK;
        bool isDirectory = found->d_type == DT_DIR;
        // When readdir gives no type, or the entry is a link, lstat tells whether it is a link and
        // stat whether its target is a folder, so a link to a folder gets type 2.
        if (found->d_type == DT_UNKNOWN || isLink) {
            struct stat info {};
            if (lstat(full.c_str(), &info) == 0) isLink = S_ISLNK(info.st_mode);
            if (stat(full.c_str(), &info) == 0) isDirectory = S_ISDIR(info.st_mode);
        }
        // 2 for a folder, 1 for anything else.
        entry.type = isDirectory ? 2 : 1;
        out->push_back(entry);
        // Links are listed but not followed, so a link to a parent folder cannot make the walk endless.
        if (isDirectory && !isLink && recursive && slash != std::string::npos) {
            // Lower levels list every name with "*", and only patterns holding a '/' recurse; this
            // directory stays open during the call, one descriptor per level of depth.
            listFiles(out, entryPath + "/" + entry.name + "/*", true);
        }
    }
    closedir(directory);
}

namespace {

// /proc/self/mounts writes space, tab, newline and backslash in a mount point as octal escapes.
std::string unescapeMountField(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three characters, the first of them 0 to 3, is read as an
        // escape: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(field[i]);
        }
    }
    return text;
}

// The drive-type codes that the disk report ("GetDiskSpace") gives and its readers know: 3 fixed,
// 4 remote, 5 optical, 6 RAM disk.
int driveTypeOf(const std::string& fileSystem) {
    // Exact, case-sensitive matches only; any other type, unknown ones included, counts as fixed.
    static const char* remote[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "ceph", "glusterfs"};
    for (const char* type : remote) {
        if (fileSystem == type) return 4;
    }
    if (fileSystem == "iso9660" || fileSystem == "udf") return 5;
    if (fileSystem == "tmpfs" || fileSystem == "ramfs") return 6;
    return 3;
}

}  // namespace

void ServerUtil::listDrives(std::vector<DriveEntry>* out) {
    FILE* mounts = std::fopen("/proc/self/mounts", "re");  // "e": close-on-exec
    if (mounts == nullptr) return;
    std::vector<std::string> seen;
    char line[8192];
    while (std::fgets(line, sizeof(line), mounts) != nullptr) {
        // device, mount point, file-system type, then options; fields never hold a raw space.
        char mountPoint[4096];
        char fileSystem[256];
        // %*s skips the device; a longer field is cut to its first 4095 or 255 characters.
        if (std::sscanf(line, "%*s %4095s %255s", mountPoint, fileSystem) != 2) continue;
        std::string root = unescapeMountField(mountPoint);
        struct statvfs space {};
        // Pseudo file systems (proc, sysfs, cgroup and the like) have no blocks and are no drives.
        if (statvfs(root.c_str(), &space) != 0 || space.f_blocks == 0) continue;
        // statvfs refuses an empty path, so root has at least one character here.
        if (root.back() != '/') root += '/';
        bool duplicate = false;
        // The first line for a mount point wins, so a folder mounted more than once is listed
        // once, with the type from that first line.
        for (const std::string& other : seen) duplicate = duplicate || other == root;
        if (duplicate) continue;
        seen.push_back(root);

        DriveEntry entry;
        entry.driveType = driveTypeOf(fileSystem);
        entry.root = root;
        uint64_t total = static_cast<uint64_t>(space.f_blocks) * space.f_frsize;
        uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
        entry.totalSize = formatSize(total);
        entry.freeSize = formatSize(available);
        // Used is total minus what unprivileged users can still take, so space reserved for the
        // superuser shows as used.
        entry.usedSize = formatSize(total - available);
        out->push_back(entry);
    }
    std::fclose(mounts);
}
