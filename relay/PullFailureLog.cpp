#include "relay/PullFailureLog.h"

#include "common/Log.h"
#include "common/UrlForLog.h"
#include "platform/Clock.h"

#include <map>
#include <mutex>

namespace pullfailurelog {
namespace {

// Failed attempts logged one after another before the log slows down to one a minute.
constexpr int64_t kAttemptsLoggedInTurn = 3;
constexpr int64_t kLogPeriodMs = 60000;

struct Run {
    int64_t tries = 0;
    int64_t loggedMs = 0;  // when an attempt of the run was last logged
};

std::mutex& mutex() {
    static std::mutex instance;
    return instance;
}

// URL -> its run of failures since it last opened; bounded by the pulled sources that are down.
std::map<std::string, Run>& failing() {
    static std::map<std::string, Run> instance;
    return instance;
}

}  // namespace

Attempt failed(const std::string& url) {
    const int64_t now = platform::nowMs();
    std::lock_guard<std::mutex> lock(mutex());
    Run& run = failing()[url];
    Attempt attempt;
    attempt.tries = ++run.tries;
    attempt.logged = run.tries <= kAttemptsLoggedInTurn || now - run.loggedMs >= kLogPeriodMs;
    if (attempt.logged) run.loggedMs = now;
    return attempt;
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
    int64_t tries = 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        auto found = failing().find(url);
        if (found == failing().end()) return;
        tries = found->second.tries;
        failing().erase(found);
    }
    logInfo("Open %s works again after %lld failed attempts", textWithUrlsForLog(url).c_str(),
            static_cast<long long>(tries));
}

}  // namespace pullfailurelog
