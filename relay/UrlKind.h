#pragma once

#include <string>

// How a job reaches its source, decided by the URL's scheme.
enum UrlKind : int {
    kUrlFileOrOther = 0,  // local files and any other FFmpeg input; "mms" becomes "mmsh"
    kUrlUdp = 1,
    kUrlRtspTcp = 2,      // rtsp, rtspt, rtspf, rtspft
    kUrlRtspUdp = 3,      // rtspu, rtspfu
    kUrlRtspPullTcp = 4,  // rtspl, rtsplt: the RTSP pull client for "PullStream"
    kUrlRtspPullUdp = 5,  // rtsplu
    kUrlRtmp = 6,         // rtmp, rtmpf
    kUrlHttp = 7,
};

// The kind of `url`, whose scheme is the text before its first ':' or '/' (the whole text when it has
// neither), compared case-sensitively. The scheme is rewritten in place where the kind says so: the RTSP
// variants become "rtsp", "rtmpf" becomes "rtmp", "mms" becomes "mmsh"; the rest of the URL stays.
UrlKind classifyUrl(std::string& url);
