#include "common/ReadRefusal.h"

#include "common/Log.h"
#include "common/ShareLockedFile.h"

#include <cerrno>
#include <cstring>

bool isBeingWritten(const std::string& path) {
    ShareLockedFile probe;
    errno = 0;
    return !probe.open(path, ShareLockedFile::Access::Read, false) && errno == EWOULDBLOCK;
}

void logReadRefusal(const char* failure, const std::string& path, int error) {
    if (error == EWOULDBLOCK) {
        logInfo("%s is being recorded: it can be played once its recording is finished", path.c_str());
    } else if (error != 0) {
        logError("%s %s (%s)", failure, path.c_str(), std::strerror(error));
    } else {
        logError("%s %s", failure, path.c_str());
    }
}
