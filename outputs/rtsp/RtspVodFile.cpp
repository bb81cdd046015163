/*
 * Resolves an RTSP URL to a VOD file under two readings: the URL path as the application, then its
 * first segment as the application with the rest moved into the name. findRtspVodFile asks the
 * file system through ServerUtil::findVodFilePath, while rtspVodFileCandidate builds the same
 * first path through ServerUtil::firstVodFileCandidate. Both accept only a path ending in ".flv"
 * or ".mp4", case ignored.
 */
#include "outputs/rtsp/RtspVodFile.h"

#include <utility>

#include "common/ReadRefusal.h"
#include "common/ServerUtil.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"

namespace {

bool hasFileEnding(const std::string& path) {
    return ServerUtil::endsWithIgnoringCase(path, ".flv") || ServerUtil::endsWithIgnoringCase(path, ".mp4");
}

// The second reading of the URL: the first segment as the application and the rest as the file's name
// below it; nothing when the URL has one segment before its name, or names a channel.
std::optional<std::pair<std::string, std::string>> readingBelowFirstSegment(const std::string& urlPath,
                                                                            const std::string& urlName) {
    const size_t slash = urlPath.find('/');
    LiveInfo channel;
    // A live channel of that name blocks the second reading, so a channel URL is not taken for a
    // file below the first segment.
    if (slash == std::string::npos || findLiveInfoByName(urlPath, urlName, &channel)) return std::nullopt;
    return std::make_pair(urlPath.substr(0, slash), urlPath.substr(slash + 1) + "/" + urlName);
}

}  // namespace

std::optional<RtspVodFile> findRtspVodFile(const std::string& urlPath, const std::string& urlName) {
    const std::string path = ServerUtil::findVodFilePath(urlPath, urlName, existsOrIsBeingRecorded);
    // The first reading keeps the URL's own path and name as the result's application and name.
    if (hasFileEnding(path)) return RtspVodFile{urlPath, urlName, path};
    const std::optional<std::pair<std::string, std::string>> below = readingBelowFirstSegment(urlPath, urlName);
    if (!below) return std::nullopt;
    RtspVodFile file{below->first, below->second, ServerUtil::findVodFilePath(below->first, below->second, existsOrIsBeingRecorded)};
    if (!hasFileEnding(file.path)) return std::nullopt;
    return file;
}

std::optional<std::string> rtspVodFileCandidate(const std::string& urlPath, const std::string& urlName) {
    std::string base;
    std::string path;
    if (ServerUtil::firstVodFileCandidate(urlPath, urlName, &base, &path) && hasFileEnding(path)) return path;
    const std::optional<std::pair<std::string, std::string>> below = readingBelowFirstSegment(urlPath, urlName);
    // The second reading is tried only when the first gives no candidate with a file ending.
    if (below && ServerUtil::firstVodFileCandidate(below->first, below->second, &base, &path) && hasFileEnding(path)) {
        return path;
    }
    return std::nullopt;
}
