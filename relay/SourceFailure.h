#pragma once

#include <string>
#include <vector>

// Why a job's source could not be opened, or why its open session ended: the reason in words, which the server is told for a pulled
// source and logs with it, and what FFmpeg said beyond that, for the transfer program's own log.
struct SourceFailure {
    std::string reason;  // "connection refused", "host name not found", ...
    std::string detail;  // FFmpeg's own words where they add to the reason; may be empty

    // The reason with the detail behind it in parentheses, for the transfer program's log.
    std::string forLog() const { return detail.empty() ? reason : reason + " (" + detail + ")"; }
};

// The failure of an FFmpeg call that opens an input (avformat_open_input), from its result and the
// error messages FFmpeg logged meanwhile (FFmpegErrorCapture). `timedOut`: the caller's limit of
// `limitMs` interrupted the call, whose result then only says that it was interrupted.
//   refused connection          -> "connection refused"
//   a host name that does not resolve (FFmpeg says "Failed to resolve hostname <name>: <why>")
//                               -> "host name not found", detail <why>
//   the caller's limit          -> "no answer within <limitMs / 1000> s"
//   ETIMEDOUT (the system's)    -> "no answer", detail FFmpeg's text
//   an RTMP server that answers the play of a stream nobody publishes (FFmpeg says "Server error:
//   NetStream.Play.StreamNotFound", its result EPERM, "Operation not permitted")
//                               -> "the source is not published (its server answered <its answer>)"
//   another error an RTMP server answers -> "its server refused the play: <its answer>"
//   unreachable host or network -> "address not reachable", detail FFmpeg's text
//   data FFmpeg cannot read, no demuxer or protocol for it
//                               -> "not a stream it can read", detail FFmpeg's text
//   anything else               -> FFmpeg's text for the result ("Server returned 404 Not Found")
SourceFailure openFailureOf(int result, const std::vector<std::string>& ffmpegErrors, bool timedOut, int limitMs);

// A source that opened but whose media the job cannot take: "not a stream it can read", with `detail`.
SourceFailure unreadableSource(std::string detail);

// The end of a session that was open, from the result of the read that ended it (av_read_frame):
//   AVERROR_EOF                 -> "the source ended its session"
//   anything else               -> "the source broke off: " and FFmpeg's text for the result
SourceFailure sessionEndOf(int result);
