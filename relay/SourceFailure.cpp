#include "relay/SourceFailure.h"

#include "relay/FFmpegError.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace {

// What FFmpeg's TCP connect logs when getaddrinfo fails: the prefix, the name, ": ", the resolver's text.
const char kResolveFailed[] = "Failed to resolve hostname ";

}  // namespace

SourceFailure openFailureOf(int result, const std::vector<std::string>& ffmpegErrors, bool timedOut, int limitMs) {
    if (timedOut) return {"no answer within " + std::to_string(limitMs / 1000) + " s", ""};
    if (result == AVERROR(ETIMEDOUT)) return {"no answer", ffmpegErrorText(result)};
    if (result == AVERROR(ECONNREFUSED)) return {"connection refused", ""};
    for (const std::string& message : ffmpegErrors) {
        if (message.compare(0, sizeof(kResolveFailed) - 1, kResolveFailed) != 0) continue;
        const size_t why = message.find(": ", sizeof(kResolveFailed) - 1);
        return {"host name not found", why == std::string::npos ? "" : message.substr(why + 2)};
    }
    if (result == AVERROR(EHOSTUNREACH) || result == AVERROR(ENETUNREACH)) {
        return {"address not reachable", ffmpegErrorText(result)};
    }
    if (result == AVERROR_INVALIDDATA || result == AVERROR_DEMUXER_NOT_FOUND || result == AVERROR_PROTOCOL_NOT_FOUND) {
        return unreadableSource(ffmpegErrorText(result));
    }
    return {ffmpegErrorText(result), ""};
}

SourceFailure unreadableSource(std::string detail) { return {"not a stream it can read", std::move(detail)}; }

SourceFailure sessionEndOf(int result) {
    if (result == AVERROR_EOF) return {"the source ended its session", ""};
    return {"the source broke off: " + ffmpegErrorText(result), ""};
}
