// The words for a source that could not be opened, from FFmpeg's result and the messages it logged.
#include "relay/SourceFailure.h"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SourceFailureTest, FFmpegsResultsAndMessagesBecomeWords) {
    struct Case {
        const char* what;
        int result;
        std::vector<std::string> messages;
        bool timedOut;
        SourceFailure expected;
    };
    const std::vector<Case> cases = {
        {"refused", AVERROR(ECONNREFUSED), {"Connection to tcp://127.0.0.1:1?timeout=0 failed: Connection refused"},
         false, {"connection refused", ""}},
        // FFmpeg's TCP connect gives EIO when getaddrinfo fails; only its message says so.
        {"unknown name", AVERROR(EIO),
         {"Failed to resolve hostname cam.invalid: Name or service not known",
          "Cannot open connection tcp://cam.invalid:1935?tcp_nodelay=0"},
         false, {"host name not found", "Name or service not known"}},
        {"no name server", AVERROR(EIO), {"Failed to resolve hostname cam.example: Temporary failure in name resolution"},
         false, {"host name not found", "Temporary failure in name resolution"}},
        {"another EIO", AVERROR(EIO), {"Cannot open connection tcp://cam:1935"}, false, {"Input/output error", ""}},
        // The caller's limit interrupted the call: FFmpeg only says that it exited.
        {"limit", AVERROR_EXIT, {}, true, {"no answer within 5 s", ""}},
        {"system time-out", AVERROR(ETIMEDOUT), {}, false, {"no answer", "Connection timed out"}},
        {"no route", AVERROR(EHOSTUNREACH), {}, false, {"address not reachable", "No route to host"}},
        {"no network", AVERROR(ENETUNREACH), {}, false, {"address not reachable", "Network is unreachable"}},
        {"not media", AVERROR_INVALIDDATA, {}, false,
         {"not a stream it can read", "Invalid data found when processing input"}},
        {"no protocol", AVERROR_PROTOCOL_NOT_FOUND, {}, false, {"not a stream it can read", "Protocol not found"}},
        {"refused by the source", AVERROR_HTTP_NOT_FOUND, {}, false, {"Server returned 404 Not Found", ""}},
        // An RTMP server's error status for a play: FFmpeg's result is -1 (EPERM) and says nothing of it.
        {"not published over RTMP", AVERROR(EPERM), {"Server error: NetStream.Play.StreamNotFound"}, false,
         {"the source is not published (its server answered NetStream.Play.StreamNotFound)", ""}},
        // An error answer to the play command: "unknown error" alone.
        {"refused over RTMP", AVERROR_UNKNOWN, {"Server error: The stream cam cannot be played."}, false,
         {"its server refused the play: The stream cam cannot be played.", ""}},
        {"missing file", AVERROR(ENOENT), {}, false, {"No such file or directory", ""}},
    };
    for (const Case& c : cases) {
        const SourceFailure failure = openFailureOf(c.result, c.messages, c.timedOut, 5000);
        EXPECT_EQ(failure.reason, c.expected.reason) << c.what;
        EXPECT_EQ(failure.detail, c.expected.detail) << c.what;
    }
    EXPECT_EQ((SourceFailure{"host name not found", "Name or service not known"}).forLog(),
              "host name not found (Name or service not known)");
    EXPECT_EQ((SourceFailure{"connection refused", ""}).forLog(), "connection refused");
}

}  // namespace
