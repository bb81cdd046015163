#pragma once

#include <cstdint>
#include <string>

// The log of a pulled source that cannot be opened. For as long as the source stays down it is asked
// for again and again: by the server about every second, each time with a new job, which opens it once.
// The reason is logged with the number of tries for the first three failed attempts of a run and then
// at most once a minute, so that the log stays short and its last lines still say why the source is
// down however long that lasts; when the source opens again, one line ends the run with its number of
// failed attempts. Keyed by the source's URL; safe from any thread.
namespace pullfailurelog {

// A failed attempt to open a source, as its run counts it.
struct Attempt {
    int64_t tries = 1;   // the failed attempts of the run, this one included
    bool logged = true;  // the attempt is one to log
};

// Counts a failed attempt to open `url` now.
[[nodiscard]] Attempt failed(const std::string& url);
// Logs an attempt that is one to log: the first of a run as "Open <url> error: <reason>" (ERROR, the
// one line of a failed open), a later one as "source <url> still cannot be opened after <tries> tries: <reason>"
// (WARN). The URL is shown without user-info and query.
void logFailure(const Attempt& attempt, const std::string& url, const std::string& reason);
// `url` has opened: the end of a run of failures is logged with their number, and the run forgotten.
void opened(const std::string& url);

// The end of a pull whose source did not fail to open (so the server was told no reason): when it brought
// no media, one WARN line "pull of <configuredUrl> ended without media: <ending>; <seen>", naming the
// pull by its URL as the job gave it (the scheme not rewritten), with why its input ended (FFmpeg's or the
// pull client's words) and what its source was seen to do. A run of such pulls of one URL is logged as a
// run of failed opens is: its first three, then at most once a minute with their number; a pull that
// brought media ends the run.
void ended(const std::string& configuredUrl, bool mediaCame, const std::string& ending, const std::string& seen);

}  // namespace pullfailurelog
