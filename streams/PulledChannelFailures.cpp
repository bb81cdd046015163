#include "streams/PulledChannelFailures.h"

#include "common/FailureRuns.h"
#include "common/Log.h"
#include "common/UrlForLog.h"

namespace pulledchannelfailures {
namespace {

constexpr int64_t kLogPeriodMs = 60000;

// By channel; bounded by the pulled channels.
FailureRuns& runs() {
    static FailureRuns instance(1, kLogPeriodMs);
    return instance;
}

}  // namespace

void failed(const std::string& channel, const std::string& url, const std::string& reason, size_t playersTold,
            const std::string& whatNext) {
    const FailureRuns::Attempt attempt = runs().failed(channel, static_cast<int64_t>(playersTold));
    if (attempt.tries == 1) {
        logError("pull of %s from %s fails: %s; %s", channel.c_str(), urlForLog(url).c_str(), reason.c_str(),
                 whatNext.c_str());
    } else if (attempt.logged) {
        logWarn("pull of %s from %s still fails after %lld attempts, %lld players answered not found meanwhile: %s",
                channel.c_str(), urlForLog(url).c_str(), static_cast<long long>(attempt.tries),
                static_cast<long long>(attempt.noticed), reason.c_str());
    } else {
        logDebug("pull of %s failed again: %s", channel.c_str(), reason.c_str());
    }
}

bool failing(const std::string& channel) { return runs().failing(channel); }

void works(const std::string& channel, const std::string& url) {
    const int64_t tries = runs().works(channel);
    if (tries == 0) return;
    logInfo("pull of %s from %s works again after %lld failed attempts", channel.c_str(), urlForLog(url).c_str(),
            static_cast<long long>(tries));
}

}  // namespace pulledchannelfailures
