/*
 * Tells a recording still being written apart from a missing or broken media file, and words the
 * refusal line to match.
 */
#include "common/ReadRefusal.h"

#include "common/Log.h"
#include "common/MP4SegmentNames.h"
#include "common/PathJoin.h"
#include "common/ShareLockedFile.h"

#include <cerrno>
#include <cstring>

bool isUnfinishedRecording(const std::string& path) {
    if (isUnmergedMp4Recording(path)) return true;
    ShareLockedFile probe;
    // errno is cleared so that a failure that sets no errno is not taken for an EWOULDBLOCK left
    // over from an earlier call.
    errno = 0;
    return !probe.open(path, ShareLockedFile::Access::Read, false) && errno == EWOULDBLOCK;
}

bool existsOrIsBeingRecorded(const std::string& path) { return pathExists(path) || isUnmergedMp4Recording(path); }

bool refuseUnfinishedRecording(const std::string& path) {
    if (!isUnfinishedRecording(path)) return false;
    // An empty failure text is fine here: the EWOULDBLOCK branch of logReadRefusal does not print
    // it.
    logReadRefusal("", path, EWOULDBLOCK);
    return true;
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
