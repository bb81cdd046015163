#include "netlib/DescriptorShortage.h"

#include <algorithm>
#include <optional>

#include "common/DescriptorLimit.h"
#include "netlib/NetLog.h"
#include "netlib/PortCloseLog.h"
#include "netlib/SessionRegistry.h"
#include "netlib/SideDescriptors.h"
#include "platform/Clock.h"

int DescriptorShortage::reserveOf(long long limit) {
    return static_cast<int>(std::clamp<long long>(limit / 8, 16, 256));
}

void DescriptorShortage::addPort(SessionRegistry& registry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_ports.begin(), m_ports.end(), &registry) == m_ports.end()) m_ports.push_back(&registry);
}

void DescriptorShortage::removePort(SessionRegistry& registry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.erase(std::remove(m_ports.begin(), m_ports.end(), &registry), m_ports.end());
}

bool DescriptorShortage::accepted(int fd, int port) {
    const long long limit = descriptorLimit();
    if (limit < 0) return false;
    const int reserve = reserveOf(limit);
    const bool inReserve = fd >= limit - reserve;
    if (!inReserve && !isShort()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const int holding = holdingLocked();
    if (inReserve) shortLocked(port, reserve, holding);
    // The new connection is not listed yet: with it the ports hold one more.
    const int excess = holding + 1 - m_bound;
    const int64_t now = platform::nowMs();
    if (excess > 0 && closeOldestLocked(excess) > 0) m_lastShortMs = now;
    if (now - m_lastShortMs >= kCalmMs) {
        netLog(2, "descriptors are no longer short: the shortage began on port %d, and for %lld s since the ports "
                  "took connections without reaching the reserve or closing any (%llu connections that had sent no "
                  "whole first message were closed meanwhile)",
               m_shortPort, static_cast<long long>(kCalmMs / 1000), static_cast<unsigned long long>(m_closedInShortage));
        m_short = false;
        m_closedInShortage = 0;
    }
    return closingLocked() >= reserve / 4;
}

bool DescriptorShortage::ranOut(int port) {
    const long long limit = descriptorLimit();
    const int reserve = reserveOf(limit < 0 ? 0 : limit);
    std::lock_guard<std::mutex> lock(m_mutex);
    const int holding = holdingLocked();
    shortLocked(port, reserve, holding - reserve);
    return closeOldestLocked(holding - m_bound) > 0 || closingLocked() > 0;
}

void DescriptorShortage::shortLocked(int port, int reserve, int bound) {
    m_lastShortMs = platform::nowMs();
    if (m_short) {
        m_bound = std::min(m_bound, bound);
        return;
    }
    m_short = true;
    m_shortPort = port;
    m_bound = bound;
    netLog(3, "descriptors run short: port %d is within %d descriptors of the process's limit of open descriptors "
              "(%s); connections that have sent no whole first message are closed, the oldest first, so that the "
              "ports keep accepting and the connections that talk and the files have descriptors",
           port, reserve, descriptorLimitText().c_str());
}

int DescriptorShortage::closeOldestLocked(int count) {
    int closed = 0;
    while (closed < count) {
        // The port whose oldest closable connection was listed first.
        SessionRegistry* oldest = nullptr;
        int64_t oldestSince = 0;
        for (SessionRegistry* registry : m_ports) {
            const std::optional<int64_t> since = registry->oldestClosableSince();
            if (since && (oldest == nullptr || *since < oldestSince)) {
                oldest = registry;
                oldestSince = *since;
            }
        }
        if (oldest == nullptr || !oldest->closeOldestWaiting(PortCloseLog::kForDescriptors)) break;
        ++closed;
    }
    m_closedInShortage += static_cast<uint64_t>(closed);
    return closed;
}

int DescriptorShortage::holdingLocked() const {
    int holding = SideDescriptors::held();
    for (const SessionRegistry* registry : m_ports) holding += registry->holdingCount();
    return holding;
}

int DescriptorShortage::closingLocked() const {
    int closing = 0;
    for (const SessionRegistry* registry : m_ports) closing += registry->closingCount();
    return closing;
}
