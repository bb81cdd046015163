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
    if (inReserve) shortLocked(port, reserve, holdingLocked());
    const int64_t now = platform::nowMs();
    // The new connection is not listed yet: with it the ports hold one more.
    rebaseIfClosingLocked(limit, reserve, 1, m_addresses->heldBy(group) + 1, now);
    const int share = shareLocked();
    // Whatever their connections do, the addresses over their share give back what they hold beyond it
    // before anyone else gives anything.
    const int givenBack = holdSharesLocked(share);
    // While an address's connections beyond its share are being ended (their loops give their descriptors
    // back within a round), a newcomer within its share is kept, past the bound if need be: nobody else
    // pays for that address.
    const bool othersEnding = givenBack > 0 || (closingLocked() > 0 && !m_addresses->over(share).empty());
    const int held = m_addresses->heldBy(group);
    bool closedAny = givenBack > 0;
    if (held + 1 > share) {
        taken.refusal = Refusal::kShareHeld;
    } else if (!othersEnding) {
        // Connections that have said nothing make up for all of the excess; one that talks gives way only
        // one for one, in the newcomer's place.
        int excess = holdingLocked() + 1 - m_bound;
        if (excess > 0) {
            const int closed = closeOldestLocked(excess);
            closedAny = closedAny || closed > 0;
            excess -= closed;
        }
        if (excess == 1 && closeForNewcomerLocked(group, held, share)) {
            closedAny = true;
            excess = 0;
        }
        if (excess > 0) {
            const std::optional<AddressDescriptors::Holder> most = m_addresses->most(group);
            taken.refusal = most && most->held > held ? Refusal::kBoundHeld : Refusal::kNoRoom;
        }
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

void DescriptorShortage::holdShares() {
    if (!isShort()) return;
    const long long limit = descriptorLimit();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_short) return;
    const int64_t now = platform::nowMs();
    rebaseIfClosingLocked(limit, reserveOf(limit < 0 ? 0 : limit), 0, 0, now);
    if (holdSharesLocked(shareLocked()) > 0) m_lastShortMs = now;
}

bool DescriptorShortage::ranOut(int port) {
    const long long limit = descriptorLimit();
    const int reserve = reserveOf(limit < 0 ? 0 : limit);
    std::lock_guard<std::mutex> lock(m_mutex);
    const int holding = holdingLocked();
    shortLocked(port, reserve, holding - reserve);
    // Whatever took the descriptors, the next connection taken finds out what is left.
    m_rebasedMs = 0;
    const int givenBack = holdSharesLocked(shareLocked());
    return givenBack > 0 || closeOldestLocked(holdingLocked() - m_bound) > 0 || closingLocked() > 0;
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

void DescriptorShortage::rebaseIfClosingLocked(long long limit, int reserve, int newcomers, int newcomersHeld,
                                               int64_t now) {
    if (limit < 0 || now - m_rebasedMs < kRebaseMs) return;
    const int holding = holdingLocked() + newcomers;
    const int share = shareLocked();
    if (holding <= m_bound && newcomersHeld <= share && m_addresses->over(share).empty()) return;
    const int open = openDescriptorCount();
    if (open < 0) return;
    m_rebasedMs = now;
    // What the process holds beside the sessions: its own work, files kept for reuse, the sockets of
    // sessions closed to make room until their loops close them (a new connection's socket is counted
    // with the sessions). Only ever raised so: a lower count is work of the process's own within the
    // reserve, which is what the reserve is for, and the sessions are not to make room for it beyond
    // holding no more.
    const int others = open - holding - closingLocked();
    m_bound = std::max(m_bound, static_cast<int>(limit - reserve) - others);
}

void DescriptorShortage::endIfCalmLocked(int64_t now) {
    if (!m_short || now - m_lastShortMs < kCalmMs) return;
    netLog(2, "descriptors are no longer short: the shortage began on port %d, and for %lld s since the ports took "
              "connections without reaching the reserve or closing any (meanwhile %llu connections that had sent no "
              "whole first message, %llu of the addresses that held the most and %llu of addresses beyond their "
              "share were closed, and %llu new ones refused)",
           m_shortPort, static_cast<long long>(kCalmMs / 1000), static_cast<unsigned long long>(m_silentClosed),
           static_cast<unsigned long long>(m_heldMostClosed), static_cast<unsigned long long>(m_overShareClosed),
           static_cast<unsigned long long>(m_refused));
    m_short = false;
    s_shortCount.fetch_sub(1, std::memory_order_relaxed);
    m_silentClosed = 0;
    m_heldMostClosed = 0;
    m_overShareClosed = 0;
    m_refused = 0;
}

int DescriptorShortage::shareLocked() const { return std::max(m_bound / 4, kShareFloor); }

template <class Since>
SessionRegistry* DescriptorShortage::portWithOldestLocked(Since since) const {
    SessionRegistry* oldest = nullptr;
    int64_t oldestSince = 0;
    for (SessionRegistry* registry : m_ports) {
        const std::optional<int64_t> listed = since(*registry);
        if (listed && (oldest == nullptr || *listed < oldestSince)) {
            oldest = registry;
            oldestSince = *listed;
        }
    }
    return oldest;
}

int DescriptorShortage::closeOldestLocked(int count) {
    int closed = 0;
    while (closed < count) {
        SessionRegistry* oldest =
            portWithOldestLocked([](const SessionRegistry& registry) { return registry.oldestClosableSince(); });
        if (oldest == nullptr || !oldest->closeOldestWaiting(PortCloseLog::kForDescriptors)) break;
        ++closed;
    }
    m_silentClosed += static_cast<uint64_t>(closed);
    return closed;
}

bool DescriptorShortage::endOldestOfGroupLocked(const std::string& group, PortCloseLog::ShortEnd why, int held,
                                                int share) {
    SessionRegistry* oldest = portWithOldestLocked(
        [&group](const SessionRegistry& registry) { return registry.oldestOfGroupSince(group); });
    return oldest != nullptr && oldest->endOldestOfGroup(group, why, held, m_bound, share);
}

int DescriptorShortage::holdSharesLocked(int share) {
    int ended = 0;
    for (const AddressDescriptors::Holder& over : m_addresses->over(share)) {
        // Each session ended counts as given back at once: its socket, and the files its queue held.
        for (int held = over.held; held > share; held = m_addresses->heldBy(over.group)) {
            if (!endOldestOfGroupLocked(over.group, PortCloseLog::kOverShare, held, share)) break;
            ++ended;
        }
    }
    m_overShareClosed += static_cast<uint64_t>(ended);
    return ended;
}

bool DescriptorShortage::closeForNewcomerLocked(const std::string& group, int held, int share) {
    const std::optional<AddressDescriptors::Holder> most = m_addresses->most(group);
    // When no other holds more than the newcomer's address, that address is the one that holds the most.
    if (!most || (most->held <= held && most->held <= share)) return false;
    if (!endOldestOfGroupLocked(most->group, PortCloseLog::kGaveWay, most->held, share)) return false;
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
