#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class SessionRegistry;

// While descriptors run short, the connections that have not sent a whole first message yet give theirs
// back first, on whichever port they wait: so that the ports keep accepting, and the descriptors left
// serve the connections that talk (players, publishers, the companion programs on the admin port) and
// the files (HLS segments, recordings). Without it a peer that opens idle connections until the limit is
// reached would have every port refuse everyone, and the disk threads fail to open files.
//
// A shortage begins when a port takes a connection on a descriptor number within the reserve below the
// process's limit (a new descriptor gets the lowest free number, so every number below it is in use), or
// when accept finds no descriptor at all. Either says how many descriptors the sessions may hold with the
// reserve left free: as many as they hold then, a reserve fewer when accept found none. A session holds
// its socket, and may hold descriptors beside it for its sends (SideDescriptors: the duplicate it waits
// for room on, the pipe of a range held in memory), which count too, so that a session taken on before
// the shortage that opens one later takes the place of a newcomer rather than the reserve's. From then on
// each connection taken beyond that bound has the oldest connection without a whole first message, of
// any port, closed in its place, so that a peer that keeps opening idle connections only ever replaces
// its own. (Only the sessions' descriptors are counted: once descriptors closed to make room have been
// given back, the lowest free number says nothing of how many are left.) A connection whose first bytes
// have come and are not handled yet is not taken for silent (SessionRegistry::closeOldestWaiting). The
// loops of the connections closed give their descriptors back within a round; so that a burst of
// connections does not take the reserve before they have, the port rests a moment while many are still
// to be given back.
//
// One WARN line tells when a shortage begins; it is over, with a line, once the ports have taken
// connections for kCalmMs without reaching the reserve or closing any. The ports' lines count the
// connections closed (PortCloseLog). One object serves all the ports on a set of loops
// (EventLoops::shortage()). Safe from any thread.
class DescriptorShortage {
public:
    static constexpr int64_t kCalmMs = 10000;

    // The descriptors kept free for the work of the process under a limit: an eighth of it, within
    // 16..256.
    static int reserveOf(long long limit);

    // A port's registry (not owned) takes part from its bind until its acceptor stops.
    void addPort(SessionRegistry& registry);
    void removePort(SessionRegistry& registry);
    // A port is about to take on a connection accepted on descriptor `fd`: during a shortage, the oldest
    // connections without a whole first message are closed as far as it passes the bound. Whether the port
    // is to rest a moment before it takes the next (while many descriptors are still to be given back).
    // From the port's listener; `port` names it in the log.
    [[nodiscard]] bool accepted(int fd, int port);
    // Accept failed on that port for want of descriptors: closes up to a reserve's worth of the oldest
    // connections without a whole first message. Whether descriptors are about to be given back (by those,
    // or by others closed so before whose loops have not ended them yet), so that accept may be tried
    // again as soon as their loops have.
    [[nodiscard]] bool ranOut(int port);
    // Whether a shortage is under way.
    bool isShort() const { return m_short.load(std::memory_order_relaxed); }

private:
    // Begins a shortage (logged) unless one is under way, notes that it goes on, and lowers the bound of
    // the sessions' descriptors to `bound`. Under m_mutex.
    void shortLocked(int port, int reserve, int bound);
    // Closes up to `count` of the oldest connections without a whole first message, of all the ports.
    // Under m_mutex.
    int closeOldestLocked(int count);
    // The sessions of all the ports that hold their descriptors (SessionRegistry::holdingCount) with the
    // descriptors that sessions hold beside their sockets, and the sessions closed to make room that their
    // loops have not ended yet. Under m_mutex.
    int holdingLocked() const;
    int closingLocked() const;

    std::mutex m_mutex;
    std::vector<SessionRegistry*> m_ports;  // m_mutex
    std::atomic<bool> m_short{false};       // changed under m_mutex
    int m_bound = 0;                        // m_mutex: the descriptors the sessions may hold during a shortage
    int m_shortPort = 0;                    // m_mutex: the port whose connection began the shortage
    int64_t m_lastShortMs = 0;              // m_mutex: when the reserve was last reached or a connection closed
    uint64_t m_closedInShortage = 0;        // m_mutex
};
