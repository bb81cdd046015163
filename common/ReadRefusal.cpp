#include "common/ReadRefusal.h"

#include "common/Log.h"

#include <cerrno>
#include <cstring>

void logReadRefusal(const char* failure, const std::string& path, int error) {
    if (error == EWOULDBLOCK) {
        logInfo("%s is being recorded: it can be played once its recording is finished", path.c_str());
    } else if (error != 0) {
        logError("%s %s (%s)", failure, path.c_str(), std::strerror(error));
    } else {
        logError("%s %s", failure, path.c_str());
    }
}
