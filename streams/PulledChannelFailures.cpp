/*
 * Keeps, by channel, a record of failed attempts, a record of refusal lines, and an Outage holding
 * the last reason, its side and the players refused during the run. failed passes each attempt to
 * runs() and picks its log line from the Attempt that comes back. refused and logRefusal word and
 * count refusals from the Outage, and logRefusal lets refusalLines() choose the log level. works
 * clears all three. An Outage exists only from a failure until works erases it, so refused returns
 * words only while that lasts.
 */
#include "streams/PulledChannelFailures.h"

#include "common/FailureRuns.h"
#include "common/Log.h"
#include "common/UrlForLog.h"

#include <mutex>

namespace pulledchannelfailures {
namespace {

// One minute in milliseconds, passed to both records as their period.
constexpr int64_t kLogPeriodMs = 60000;
// Refusal lines of a run logged one after another before they slow down to one a minute.
constexpr int64_t kRefusalsLoggedInTurn = 3;

// By channel; bounded by the pulled channels.
FailureRuns& runs() {
    static FailureRuns instance(1, kLogPeriodMs);
    return instance;
}

// By channel, as the runs: the lines of the players refused during a run.
FailureRuns& refusalLines() {
    static FailureRuns instance(kRefusalsLoggedInTurn, kLogPeriodMs);
    return instance;
}

// What a run says beside its counts of attempts.
struct Outage {
    std::string reason;  // the last attempt's
    Side side = Side::kCamera;
    Refusals refused;
};

std::mutex outagesMutex;
std::map<std::string, Outage> outages;  // outagesMutex; by channel, as the runs

std::string refusalWords(const Outage& outage) {
    // The side decides whether the source's pull or the transfer program is named before the last
    // reason.
    return (outage.side == Side::kCamera ? "its pull fails: " : "its transfer program fails: ") + outage.reason;
}

// "3 (RTMP 1, HTTP-FLV 2)", "none".
std::string refusalCounts(const Refusals& refused) {
    int64_t total = 0;
    std::string byProtocol;
    for (const auto& protocol : refused) {
        total += protocol.second;
        byProtocol += (byProtocol.empty() ? "" : ", ") + protocol.first + " " + std::to_string(protocol.second);
    }
    // For example, {"HTTP-FLV": 2, "RTMP": 1} gives "3 (HTTP-FLV 2, RTMP 1)", in the map's key
    // order. An empty map, or one whose counts add up to zero, gives "none".
    return total == 0 ? "none" : std::to_string(total) + " (" + byProtocol + ")";
}

}  // namespace

void failed(const std::string& channel, const std::string& url, const std::string& reason, Side side,
            const Refusals& playersTold, const std::string& whatNext) {
    const FailureRuns::Attempt attempt = runs().failed(channel, reason);
    Refusals refused;
    {
        std::lock_guard<std::mutex> lock(outagesMutex);
        Outage& outage = outages[channel];
        // A run's first attempt starts from an empty Outage, so the refusal counts cover this run
        // only.
        if (attempt.tries == 1) outage = Outage();
        outage.reason = reason;
        outage.side = side;
        // The players told at this failure are added to those refused since, so the periodic line
        // counts both.
        for (const auto& protocol : playersTold) outage.refused[protocol.first] += protocol.second;
        // The counts are copied under the lock, so the log line below is built without holding it.
        refused = outage.refused;
    }
    const std::string shown = urlForLog(url);
    // Exactly one line is written per attempt. The run's first attempt logs at error level with
    // whatNext, a reason new to the run logs at warn, an attempt the record marks as logged writes
    // the totals at warn, and any other attempt logs at debug.
    if (attempt.tries == 1) {
        logError("pull of %s from %s fails: %s; %s", channel.c_str(), shown.c_str(), reason.c_str(), whatNext.c_str());
    } else if (attempt.newReason) {
        logWarn("pull of %s from %s now fails otherwise: %s", channel.c_str(), shown.c_str(), reason.c_str());
    } else if (attempt.logged) {
        logWarn("pull of %s from %s still fails after %lld attempts, players refused meanwhile: %s; %s",
                channel.c_str(), shown.c_str(), static_cast<long long>(attempt.tries), refusalCounts(refused).c_str(),
                reason.c_str());
    } else {
        logDebug("pull of %s failed again: %s", channel.c_str(), reason.c_str());
    }
}

bool failing(const std::string& channel) { return runs().failing(channel); }

std::optional<std::string> refused(const std::string& channel, const std::string& protocol) {
    std::lock_guard<std::mutex> lock(outagesMutex);
    const auto outage = outages.find(channel);
    if (outage == outages.end()) return std::nullopt;
    // The refusal is counted even when its line goes to debug, so the run's periodic line counts
    // every refusal.
    ++outage->second.refused[protocol];
    return refusalWords(outage->second);
}

void logRefusal(const std::string& channel, const std::string& protocol, const std::string& otherwise) {
    const std::optional<std::string> why = refused(channel, protocol);
    // With no run open, each refusal is logged at info. During a run, refusalLines() decides,
    // keyed by the run's words.
    const bool logged = !why || refusalLines().failed(channel, *why).logged;
    const std::string line = protocol + " play of " + channel + " refused: " + why.value_or(otherwise);
    if (logged) {
        logInfoText(line);
    } else {
        logDebugText(line);
    }
}

void works(const std::string& channel, const std::string& url) {
    const int64_t tries = runs().works(channel);
    (void)refusalLines().works(channel);
    {
        std::lock_guard<std::mutex> lock(outagesMutex);
        outages.erase(channel);
    }
    // Zero tries means no run was open, and nothing is logged.
    if (tries == 0) return;
    logInfo("pull of %s from %s works again after %lld failed attempts", channel.c_str(), urlForLog(url).c_str(),
            static_cast<long long>(tries));
}

}  // namespace pulledchannelfailures
