#include "netlib/DescriptorShortage.h"

#include <algorithm>
#include <optional>

#include "common/DescriptorLimit.h"
#include "netlib/ClientFileCharge.h"
#include "netlib/NetLog.h"
#include "netlib/PortCloseLog.h"
#include "netlib/SessionRegistry.h"
#include "netlib/SideDescriptors.h"
#include "platform/Clock.h"

std::atomic<int> DescriptorShortage::s_shortCount{0};

int DescriptorShortage::reserveOf(long long limit) {
    return static_cast<int>(std::clamp<long long>(limit / 8, 16, 256));
}

DescriptorShortage::~DescriptorShortage() {
    if (m_short.load()) s_shortCount.fetch_sub(1, std::memory_order_relaxed);
}

void DescriptorShortage::addPort(SessionRegistry& registry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_ports.begin(), m_ports.end(), &registry) == m_ports.end()) m_ports.push_back(&registry);
}

void DescriptorShortage::removePort(SessionRegistry& registry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.erase(std::remove(m_ports.begin(), m_ports.end(), &registry), m_ports.end());
}

DescriptorShortage::Taken DescriptorShortage::accepted(int fd, int port, const std::string& group) {
    Taken taken;
    const long long limit = descriptorLimit();
    if (limit < 0) return taken;
    const int reserve = reserveOf(limit);
    const bool inReserve = fd >= limit - reserve;
    if (!inReserve && !isShort()) return taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    const int holding = holdingLocked();
    if (inReserve) shortLocked(port, reserve, holding);
    const int64_t now = platform::nowMs();
    const int held = m_addresses->heldBy(group);
    // Looked at anew only when the bound or the share would close a connection: the count asks the kernel
    // about every open descriptor.
    if ((holding + 1 > m_bound || held + 1 > shareLocked()) && now - m_rebasedMs >= kRebaseMs) {
        rebaseLocked(limit, reserve, holding, now);
    }
    const int share = shareLocked();
    bool closedAny = false;
    if (held + 1 > share) {
        taken.refusal = Refusal::kShareHeld;
    } else {
        // The new connection is not listed yet: with it the ports hold one more. Connections that have said
        // nothing make up for all of it; one that talks gives way only one for one, in the newcomer's place.
        int excess = holding + 1 - m_bound;
        if (excess > 0) {
            const int closed = closeOldestLocked(excess);
            closedAny = closed > 0;
            excess -= closed;
        }
        if (excess == 1 && closeForNewcomerLocked(group, held, share)) {
            closedAny = true;
            excess = 0;
        }
        if (excess > 0) taken.refusal = Refusal::kNoRoom;
    }
    if (taken.refusal != Refusal::kNone) {
        taken.held = held;
        taken.share = share;
        ++m_refused;
    }
    if (closedAny || taken.refusal != Refusal::kNone) m_lastShortMs = now;
    endIfCalmLocked(now);
    taken.rest = closingLocked() >= reserve / 4;
    return taken;
}

bool DescriptorShortage::ranOut(int port) {
    const long long limit = descriptorLimit();
    const int reserve = reserveOf(limit < 0 ? 0 : limit);
    std::lock_guard<std::mutex> lock(m_mutex);
    const int holding = holdingLocked();
    shortLocked(port, reserve, holding - reserve);
    // Whatever took the descriptors, the next connection taken finds out what is left.
    m_rebasedMs = 0;
    return closeOldestLocked(holding - m_bound) > 0 || closingLocked() > 0;
}

void DescriptorShortage::shortLocked(int port, int reserve, int bound) {
    m_lastShortMs = platform::nowMs();
    if (m_short) {
        m_bound = std::min(m_bound, bound);
        return;
    }
    m_short = true;
    s_shortCount.fetch_add(1, std::memory_order_relaxed);
    m_shortPort = port;
    m_bound = bound;
    netLog(3, "descriptors run short: port %d is within %d descriptors of the process's limit of open descriptors "
              "(%s); the ports hold no more than %d: beyond it, connections that have sent no whole first message "
              "are closed, the oldest first, then those of the address that holds the most, and no address holds "
              "more than %d, so that the ports keep accepting and the server's own work has its descriptors",
           port, reserve, descriptorLimitText().c_str(), std::max(m_bound, 0), shareLocked());
}

void DescriptorShortage::rebaseLocked(long long limit, int reserve, int holding, int64_t now) {
    const int open = openDescriptorCount();
    if (open < 0) return;
    m_rebasedMs = now;
    // What the process holds beside the sessions: its own work, files kept for reuse, the sockets of
    // sessions closed to make room until their loops close them, and the new connection's socket.
    // Only ever raised so: a lower count is work of the process's own within the reserve, which is what
    // the reserve is for, and the sessions are not to make room for it beyond holding no more.
    const int others = open - holding - closingLocked() - 1;
    m_bound = std::max(m_bound, static_cast<int>(limit - reserve) - others);
}

void DescriptorShortage::endIfCalmLocked(int64_t now) {
    if (!m_short || now - m_lastShortMs < kCalmMs) return;
    netLog(2, "descriptors are no longer short: the shortage began on port %d, and for %lld s since the ports took "
              "connections without reaching the reserve or closing any (meanwhile %llu connections that had sent no "
              "whole first message and %llu of the addresses that held the most were closed, and %llu new ones "
              "refused)",
           m_shortPort, static_cast<long long>(kCalmMs / 1000), static_cast<unsigned long long>(m_silentClosed),
           static_cast<unsigned long long>(m_heldMostClosed), static_cast<unsigned long long>(m_refused));
    m_short = false;
    s_shortCount.fetch_sub(1, std::memory_order_relaxed);
    m_silentClosed = 0;
    m_heldMostClosed = 0;
    m_refused = 0;
}

int DescriptorShortage::shareLocked() const { return std::max(m_bound / 4, kShareFloor); }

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
    m_silentClosed += static_cast<uint64_t>(closed);
    return closed;
}

bool DescriptorShortage::closeForNewcomerLocked(const std::string& group, int held, int share) {
    const std::optional<AddressDescriptors::Holder> most = m_addresses->most(group);
    // When no other holds more than the newcomer's address, that address is the one that holds the most.
    if (!most || (most->held <= held && most->held <= share)) return false;
    SessionRegistry* oldest = nullptr;
    int64_t oldestSince = 0;
    for (SessionRegistry* registry : m_ports) {
        const std::optional<int64_t> since = registry->oldestOfGroupSince(most->group);
        if (since && (oldest == nullptr || *since < oldestSince)) {
            oldest = registry;
            oldestSince = *since;
        }
    }
    if (oldest == nullptr || !oldest->closeOldestOfGroup(most->group, most->held, m_bound, share)) return false;
    ++m_heldMostClosed;
    return true;
}

int DescriptorShortage::holdingLocked() const {
    int holding = SideDescriptors::held() + ClientFileCharge::filesHeld();
    for (const SessionRegistry* registry : m_ports) holding += registry->holdingCount();
    return holding;
}

int DescriptorShortage::closingLocked() const {
    int closing = 0;
    for (const SessionRegistry* registry : m_ports) closing += registry->closingCount();
    return closing;
}
