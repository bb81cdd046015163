#pragma once

#include <optional>
#include <string>

// The file of a VOD application that an RTSP URL names. The request framer reads everything before the
// URL's last segment as the application ("vod/sub/dir" and "m.mp4" for rtsp://host/vod/sub/dir/m.mp4),
// which names a file only when it lies in the application's own folder. When that finds neither a file
// nor a channel, the first segment is read as the application and the rest as a file below it
// ("vod" and "sub/dir/m.mp4"), as HTTP reads the same path. Names go through the checked path join:
// nothing outside the application's folder is found.
struct RtspVodFile {
    std::string app;   // the VOD application
    std::string name;  // the file's name within it, sub-folders included
    std::string path;  // the ".flv" or ".mp4" file (or an MP4 still in its recording's segments)
};

// Looks at the file system: for the disk threads. Safe from any thread.
[[nodiscard]] std::optional<RtspVodFile> findRtspVodFile(const std::string& urlPath, const std::string& urlName);

// The path findRtspVodFile looks at first, made without the file system: what its look-up touches, by
// which the disk call is named. Nothing when the URL can name no file of a VOD application (no such
// application, a refused name, not a ".flv" or ".mp4" name, a live channel): findRtspVodFile then finds
// none either, and no disk call is needed. Safe from any thread.
[[nodiscard]] std::optional<std::string> rtspVodFileCandidate(const std::string& urlPath, const std::string& urlName);
