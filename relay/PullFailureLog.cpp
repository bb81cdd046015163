#include "relay/PullFailureLog.h"

#include "common/FailureRuns.h"
#include "common/Log.h"
#include "common/UrlForLog.h"

namespace pullfailurelog {
namespace {

// Failed attempts logged one after another before the log slows down to one a minute.
constexpr int64_t kAttemptsLoggedInTurn = 3;
constexpr int64_t kLogPeriodMs = 60000;

// By URL: its run of failures since it last opened; bounded by the pulled sources that are down.
FailureRuns& failing() {
    static FailureRuns instance(kAttemptsLoggedInTurn, kLogPeriodMs);
    return instance;
}

// By URL as configured: its run of pulls that ended without media since one brought media.
FailureRuns& endingsWithoutMedia() {
    static FailureRuns instance(kAttemptsLoggedInTurn, kLogPeriodMs);
    return instance;
}

}  // namespace

Attempt failed(const std::string& url) {
    const FailureRuns::Attempt counted = failing().failed(url);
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

void ended(const std::string& configuredUrl, bool mediaCame, const std::string& ending, const std::string& seen) {
    if (mediaCame) {
        (void)endingsWithoutMedia().works(configuredUrl);
        return;
    }
    const FailureRuns::Attempt attempt = endingsWithoutMedia().failed(configuredUrl);
    if (!attempt.logged) return;
    const std::string shown = textWithUrlsForLog(configuredUrl);
    if (attempt.tries == 1) {
        logWarn("pull of %s ended without media: %s; %s", shown.c_str(), ending.c_str(), seen.c_str());
    } else {
        logWarn("pull of %s ended without media: %s; %s (%lld pulls in a row have)", shown.c_str(), ending.c_str(),
                seen.c_str(), static_cast<long long>(attempt.tries));
    }
}

}  // namespace pullfailurelog
