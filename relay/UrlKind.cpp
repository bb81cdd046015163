/*
 * Maps a URL's scheme to a UrlKind through the kRules table. Where a rule names a replacement
 * scheme, it rewrites the scheme in place.
 */
#include "relay/UrlKind.h"

namespace {

struct SchemeRule {
    const char* scheme;
    UrlKind kind;
    const char* rewrittenScheme;  // null: the URL stays as it is
};

// In the order the schemes are compared.
const SchemeRule kRules[] = {
    {"udp", kUrlUdp, nullptr},
    {"rtsp", kUrlRtspTcp, "rtsp"},
    {"rtspt", kUrlRtspTcp, "rtsp"},
    {"rtspf", kUrlRtspTcp, "rtsp"},
    {"rtspft", kUrlRtspTcp, "rtsp"},
    {"rtspu", kUrlRtspUdp, "rtsp"},
    {"rtspfu", kUrlRtspUdp, "rtsp"},
    {"rtspl", kUrlRtspPullTcp, "rtsp"},
    {"rtsplt", kUrlRtspPullTcp, "rtsp"},
    {"rtsplu", kUrlRtspPullUdp, "rtsp"},
    {"rtmp", kUrlRtmp, nullptr},
    {"rtmpf", kUrlRtmp, "rtmp"},
    {"http", kUrlHttp, nullptr},
    {"mms", kUrlFileOrOther, "mmsh"},
};

}  // namespace

UrlKind classifyUrl(std::string& url) {
    const size_t schemeEnd = url.find_first_of(":/");
    const std::string scheme = url.substr(0, schemeEnd);
    for (const SchemeRule& rule : kRules) {
        if (scheme != rule.scheme) continue;
        if (rule.rewrittenScheme != nullptr) url.replace(0, scheme.size(), rule.rewrittenScheme);
        return rule.kind;
    }
    // Only exact matches count, so "https" or "RTSP" land here unchanged.
    return kUrlFileOrOther;
}
