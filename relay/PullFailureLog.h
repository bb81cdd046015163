#pragma once

#include <cstdint>
#include <string>

// The log of a pulled source that fails, kept by the source's URL as the job gave it (its scheme not
// rewritten: the one spelling every line of the transfer program gives it). For as long as the source
// stays down it is asked for again and again: by the server about every second, each time with a new
// job, which opens it once. A run of failed opens, and a run of pulls that end without media, is logged
// with its reason for its first three attempts, for an attempt whose reason the run has not had, and
// otherwise at most once a minute with the run's count, so that the log stays short and its last lines
// still say why the source is down however long that lasts; when the source opens again, or brings media,
// the run ends (a run of failed opens with one line that gives their number). Safe from any thread.
namespace pullfailurelog {

// A failed attempt to open a source, as its run counts it.
struct Attempt {
    int64_t tries = 1;   // the failed attempts of the run, this one included
    bool logged = true;  // the attempt is one to log
};

// Counts a failed attempt to open `url` now, for `reason`.
[[nodiscard]] Attempt failed(const std::string& url, const std::string& reason);
// Logs an attempt that is one to log: the first of a run as "Open <url> error: <reason>" (ERROR, the
// one line of a failed open), a later one as "source <url> still cannot be opened after <tries> tries: <reason>"
// (WARN). The URL is shown without user-info and query.
void logFailure(const Attempt& attempt, const std::string& url, const std::string& reason);
// `url` has opened: the end of a run of failures is logged with their number, and the run forgotten.
void opened(const std::string& url);

// The end of a pull whose source did not fail to open (so the server was told no open failure), ended
// by its source: when it brought no media, one WARN line "pull of <url> ended without media: <ending>;
// <seen>", with why its input ended (FFmpeg's or the pull client's words, the run's reason) and what its
// source was seen to do; a later one of a run ends with "(<tries> pulls in a row have ended without
// media)". A pull that brought media ends the run.
void ended(const std::string& url, bool mediaCame, const std::string& ending, const std::string& seen);
// The end of a pull stopped from outside (the server ends a job that brings nothing, the transfer
// program's reaper one that has been idle) while its source was quiet: one WARN line "pull of <url>
// stopped: <quietness>", counted in the run of pulls without media when it brought none.
void stoppedWhileQuiet(const std::string& url, bool mediaCame, const std::string& quietness);

}  // namespace pullfailurelog
