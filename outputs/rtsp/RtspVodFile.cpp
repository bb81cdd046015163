#include "outputs/rtsp/RtspVodFile.h"

#include "common/ServerUtil.h"
#include "server/config/LiveInfo.h"
#include "server/config/LiveInfoStore.h"

namespace {

bool hasFileEnding(const std::string& path) {
    return ServerUtil::endsWithIgnoringCase(path, ".flv") || ServerUtil::endsWithIgnoringCase(path, ".mp4");
}

}  // namespace

std::optional<RtspVodFile> findRtspVodFile(const std::string& urlPath, const std::string& urlName) {
    const std::string path = ServerUtil::getVodFilePath(urlPath, urlName, true);
    if (hasFileEnding(path)) return RtspVodFile{urlPath, urlName, path};
    const size_t slash = urlPath.find('/');
    LiveInfo channel;
    if (slash == std::string::npos || findLiveInfoByName(urlPath, urlName, &channel)) return std::nullopt;
    RtspVodFile below{urlPath.substr(0, slash), urlPath.substr(slash + 1) + "/" + urlName, ""};
    below.path = ServerUtil::getVodFilePath(below.app, below.name, true);
    if (!hasFileEnding(below.path)) return std::nullopt;
    return below;
}
