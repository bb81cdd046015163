#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The log of a pulled channel whose pull fails, kept by channel ("app/name") across its streams: a lazy
// pull is a new stream for every player that comes while its source is down, so that a count kept by
// the stream would start again at each attempt. A run of failures is logged with one ERROR when it
// begins (the reason and what happens next), one WARN when its reason turns into one the run has not
// had (a camera that answered and now drops the session, then falls silent), at most one line a minute
// while it lasts (the number of attempts, the players refused by protocol, and the last reason), and one
// line when the channel is pulled again; its other attempts at debug level. The lines of the HTTP players
// refused meanwhile are kept down alike (logRefusal). Safe from any thread.
namespace pulledchannelfailures {

// Players refused by protocol ("RTMP", "RTSP", "HTTP-FLV", "HTTP-TS").
using Refusals = std::map<std::string, int64_t>;

// Whose doing the failure is: the source's (it cannot be opened, it says nothing, it ends or drops the
// session), or that of the transfer program that pulls it (it cannot be reached, it refuses the job, it
// ends the job without a word).
enum class Side { kCamera, kTransferProgram };

// A failed attempt of the pull of `channel` from `url` (logged without user-info and query), which
// ended the waits of the players in `playersTold`; `whatNext` ends the run's first line.
void failed(const std::string& channel, const std::string& url, const std::string& reason, Side side,
            const Refusals& playersTold, const std::string& whatNext);
// Whether the pull of `channel` is in a run of failures (each lazy attempt's own lines are debug ones then).
[[nodiscard]] bool failing(const std::string& channel);
// A player of `protocol` refused for want of media: when the pull of `channel` is failing, the refusal
// is counted in its run and the words of why are returned ("its pull fails: <reason>", "its transfer
// program fails: <reason>"), else nothing (the channel's media may just not have come yet).
[[nodiscard]] std::optional<std::string> refused(const std::string& channel, const std::string& protocol);
// Logs the refusal of an HTTP player of `protocol` ("HTTP-FLV", "HTTP-TS") of `channel` for want of media,
// counted as `refused` does: "<protocol> play of <channel> refused: <why>", where why is the run's words
// while the pull fails, else `otherwise`. While it fails, the first three such lines of the run are
// logged, then one a minute, and one whose words are new to the run; the run's own line a minute counts
// them all.
void logRefusal(const std::string& channel, const std::string& protocol, const std::string& otherwise);
// The pull of `channel` has brought media: a run of failures ends, and says so with its attempts.
void works(const std::string& channel, const std::string& url);

}  // namespace pulledchannelfailures
