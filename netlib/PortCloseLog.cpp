/*
 * Turns each close a port makes on its own into a count in one of four TalliedLogs, keyed by the
 * client's address group and indexed by the reason enum. writeDue takes the lines each log has due
 * and writes one netLog line per group with the total and the counts per reason. Short and stalled
 * closes also pass a text, which comes back as line.last. writeDue is given the port's limits
 * because the reason texts quote them.
 */
#include "netlib/PortCloseLog.h"

#include <string>

#include "netlib/NetLog.h"

namespace {

// Picks the noun by count: plural(1, ...) gives "1 connection", plural(3, ...) gives "3
// connections".
std::string plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void PortCloseLog::stalledPlayerClosed(const std::string& share, const std::string& player, int64_t quietMs) {
    // quietMs is cut to whole seconds, so 59999 ms reads as 59 s; the stalled log has a single
    // reason, so every close counts under 0.
    m_stalled.count(share, 0, player + " read nothing for " + std::to_string(quietMs / 1000) + " s");
}

void PortCloseLog::shortClosed(const std::string& share, ShortEnd why, int held, int bound, int groupShare) {
    std::string last = "the address held " + std::to_string(held) + " descriptors";
    // A negative bound means it was not told, and this clause is left out.
    if (bound >= 0) last += " of the " + std::to_string(bound) + " the ports may hold";
    last += ", its share " + std::to_string(groupShare);
    m_short.count(share, why, std::move(last));
}

void PortCloseLog::writeDue(int port, int firstMessageLimitMs, int idleLimitMs, int maxSessions,
                            int maxSessionsPerAddress) {
    std::string why;
    // Adds "count text" only for a nonzero count, comma-separated; with kAtLimit 2 and
    // kForDescriptors 1 the reason reads "2 at the limit of … ms, 1 for want of descriptors".
    const auto add = [&](uint64_t count, const std::string& text) {
        if (count == 0) return;
        why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + text;
    };
    for (const TalliedLog::Line& line : m_silent.takeDue()) {
        // why is shared by all four loops, so it is emptied before each line.
        why.clear();
        add(line.counts[kAtLimit], "at the limit of " + std::to_string(firstMessageLimitMs) + " ms");
        add(line.counts[kForNewer], "in favour of newer connections while the slots for them were full");
        add(line.counts[kForDescriptors], "for want of descriptors");
        netLog(2, "port %d closed %s of client %s that sent no whole request: %s (one line a minute per address)",
               port, plural(line.total(), "connection", "connections").c_str(), line.key.c_str(), why.c_str());
    }
    for (const TalliedLog::Line& line : m_idle.takeDue()) {
        why.clear();
        add(line.counts[kShareFull], "while the address had its " + std::to_string(maxSessionsPerAddress) + " sessions");
        add(line.counts[kPortFull], "while the port had its " + std::to_string(maxSessions) + " sessions");
        netLog(2, "port %d closed %s of client %s idle longest between requests, in favour of newer connections: %s "
                  "(one line a minute per address)",
               port, plural(line.total(), "connection", "connections").c_str(), line.key.c_str(), why.c_str());
    }
    for (const TalliedLog::Line& line : m_short.takeDue()) {
        why.clear();
        add(line.counts[kGaveWay], "in favour of other addresses' connections, this one holding the most descriptors");
        add(line.counts[kOverShare], "the oldest first, this address holding more than its share of the descriptors");
        add(line.counts[kShareHeld], "as they were taken, this address holding its share of the descriptors");
        add(line.counts[kNoRoom], "as they were taken, the ports holding their bound and no address more than this one");
        add(line.counts[kBoundHeld], "as they were taken, the ports holding their bound");
        netLog(3, "port %d closed %s of client %s while descriptors ran short: %s; at the last, %s (one line a "
                  "minute per address)",
               port, plural(line.total(), "connection", "connections").c_str(), line.key.c_str(), why.c_str(),
               line.last.c_str());
    }
    for (const TalliedLog::Line& line : m_stalled.takeDue()) {
        // line.last names one player, and the rest are only counted: a total of 3 gives more 2 and
        // adds "2 more players of <key>"; a total of 1 adds nothing.
        const uint64_t more = line.total() - 1;
        const std::string others =
            more == 0 ? std::string()
                      : " (" + plural(more, "more player", "more players") + " of " + line.key +
                            " closed so since the last such line)";
        // The idle limit is printed in whole seconds, cut down like quietMs.
        netLog(3, "%s and is closed: more than the idle limit of port %d, %d s%s", line.last.c_str(), port,
               idleLimitMs / 1000, others.c_str());
    }
}
