#include "relay/SourceFailure.h"

#include "relay/FFmpegError.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace {

// What FFmpeg's TCP connect logs when getaddrinfo fails: the prefix, the name, ": ", the resolver's text.
const char kResolveFailed[] = "Failed to resolve hostname ";
// What FFmpeg's RTMP client logs when the server answers the play with an error: the prefix, then the
// answer's description or, without one, its code. Its result then says only EPERM or "unknown error".
const char kServerError[] = "Server error: ";
// The code of an RTMP server's answer to the play of a stream that nobody publishes.
const char kStreamNotFound[] = "NetStream.Play.StreamNotFound";

// The server's answer that FFmpeg logged, or "".
std::string serverAnswer(const std::vector<std::string>& ffmpegErrors) {
    for (const std::string& message : ffmpegErrors) {
        if (message.compare(0, sizeof(kServerError) - 1, kServerError) == 0) {
            return message.substr(sizeof(kServerError) - 1);
        }
    }
    return "";
}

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
    const std::string answer = serverAnswer(ffmpegErrors);
    if (answer.find(kStreamNotFound) != std::string::npos) {
        return {"the source is not published (its server answered " + answer + ")", ""};
    }
    if (!answer.empty()) return {"its server refused the play: " + answer, ""};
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
