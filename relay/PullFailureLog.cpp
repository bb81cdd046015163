#include "relay/PullFailureLog.h"

#include "common/FailureRuns.h"
#include "common/Log.h"
#include "common/UrlForLog.h"

namespace pullfailurelog {
namespace {

// Failed attempts logged one after another before the log slows down to one a minute.
constexpr int64_t kAttemptsLoggedInTurn = 3;
constexpr int64_t kLogPeriodMs = 60000;
// The reason of a pull stopped while its source was quiet, beside the endings' own words.
const char kQuietReason[] = "stopped while its source was quiet";

// By URL: its run of failures since it last opened; bounded by the pulled sources that are down.
FailureRuns& failing() {
    static FailureRuns instance(kAttemptsLoggedInTurn, kLogPeriodMs);
    return instance;
}

// By URL: its run of pulls that ended without media since one brought media.
FailureRuns& endingsWithoutMedia() {
    static FailureRuns instance(kAttemptsLoggedInTurn, kLogPeriodMs);
    return instance;
}

// A pull without media of `url` is counted for `reason`, and `line` logged when the run says so, with
// the run's count behind it after its first.
void endedWithoutMedia(const std::string& url, const std::string& reason, const std::string& line) {
    const FailureRuns::Attempt attempt = endingsWithoutMedia().failed(url, reason);
    if (!attempt.logged) return;
    if (attempt.tries == 1) {
        logWarnText(line);
    } else {
        logWarn("%s (%lld pulls in a row have ended without media)", line.c_str(),
                static_cast<long long>(attempt.tries));
    }
}

}  // namespace

Attempt failed(const std::string& url, const std::string& reason) {
    const FailureRuns::Attempt counted = failing().failed(url, reason);
    return Attempt{counted.tries, counted.logged};
}

void logFailure(const Attempt& attempt, const std::string& url, const std::string& reason) {
    if (!attempt.logged) return;
    const std::string shown = textWithUrlsForLog(url);
    if (attempt.tries == 1) {
        logError("Open %s error: %s", shown.c_str(), reason.c_str());
    } else {
        logWarn("source %s still cannot be opened after %lld tries: %s", shown.c_str(),
                static_cast<long long>(attempt.tries), reason.c_str());
    }
}

void opened(const std::string& url) {
    const int64_t tries = failing().works(url);
    if (tries == 0) return;
    logInfo("Open %s works again after %lld failed attempts", textWithUrlsForLog(url).c_str(),
            static_cast<long long>(tries));
}

void ended(const std::string& url, bool mediaCame, const std::string& ending, const std::string& seen) {
    if (mediaCame) {
        (void)endingsWithoutMedia().works(url);
        return;
    }
    endedWithoutMedia(url, ending,
                      "pull of " + textWithUrlsForLog(url) + " ended without media: " + ending + "; " + seen);
}

void stoppedWhileQuiet(const std::string& url, bool mediaCame, const std::string& quietness) {
    const std::string line = "pull of " + textWithUrlsForLog(url) + " stopped: " + quietness;
    if (!mediaCame) {
        endedWithoutMedia(url, kQuietReason, line);
        return;
    }
    (void)endingsWithoutMedia().works(url);
    logWarnText(line);
}

}  // namespace pullfailurelog
