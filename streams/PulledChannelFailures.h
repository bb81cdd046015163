#pragma once

#include <cstddef>
#include <string>

// The log of a pulled channel whose pull fails, kept by channel ("app/name") across its streams: a lazy
// pull is a new stream for every player that comes while its source is down, so that a count kept by
// the stream would start again at each attempt. A run of failures is logged with one ERROR when it
// begins (the reason and what happens next), then at most one line a minute while it lasts (the number
// of attempts and of the players answered "not found", and the last reason), and one line when the
// channel is pulled again; its other attempts at debug level. Safe from any thread.
namespace pulledchannelfailures {

// A failed attempt of the pull of `channel` from `url` (logged without user-info and query), which
// ended the waits of `playersTold` players ("not found"); `whatNext` ends the run's first line.
void failed(const std::string& channel, const std::string& url, const std::string& reason, size_t playersTold,
            const std::string& whatNext);
// Whether the pull of `channel` is in a run of failures (each lazy attempt's own lines are debug ones then).
[[nodiscard]] bool failing(const std::string& channel);
// The pull of `channel` has brought media: a run of failures ends, and says so with its attempts.
void works(const std::string& channel, const std::string& url);

}  // namespace pulledchannelfailures
