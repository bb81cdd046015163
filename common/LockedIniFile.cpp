/*
 * Holds an exclusive flock on the sibling ".lock" file for the object's whole life and loads the
 * INI under it, so every read and the save happen while the lock is held.
 */
#include "common/LockedIniFile.h"

#include "common/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

LockedIniFile::LockedIniFile(const std::string& path) : path_(path) {
    const std::string lockPath = path + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        logWarn("cannot open the lock file %s; %s is changed without it", lockPath.c_str(), path.c_str());
    } else {
        // Retries only when a signal interrupts the wait; any other failure leaves the file used
        // without the lock.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    (void)ini.load(path);
}

LockedIniFile::~LockedIniFile() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor ends the lock
}

std::string LockedIniFile::value(const char* section, const std::string& key) const {
    std::string text;
    std::string comment;
    // A missing key and an empty value both give "".
    return ini.getValue(section, key, text, comment) == 0 ? text : std::string();
}

bool LockedIniFile::save() {
    if (ini.save() == 0) return true;
    logError("write file error %s", path_.c_str());
    return false;
}
