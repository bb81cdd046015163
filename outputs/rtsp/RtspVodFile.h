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
    std::string path;  // the ".flv" or ".mp4" file
};

// Safe from any thread.
[[nodiscard]] std::optional<RtspVodFile> findRtspVodFile(const std::string& urlPath, const std::string& urlName);
