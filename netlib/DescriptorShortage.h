#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/AddressDescriptors.h"
#include "netlib/PortCloseLog.h"

class SessionRegistry;

// While descriptors run short, the descriptors the ports hold are bounded and shared out, so that the
// reserve stays free for the work of the server itself (the record index's lock file, recordings, HLS
// segments, the companion programs' commands) and no client takes the place of others: no address holds
// more than its share, whatever its connections do; the connections that have not sent a whole first
// message yet give theirs back first, on whichever port they wait; then the address that holds the most
// gives way. Without it a peer that opens idle connections, or slow readers that keep their requests going,
// would have every port refuse everyone and the disk threads fail to open files.
//
// A shortage begins when a port takes a connection on a descriptor number within the reserve below the
// process's limit (a new descriptor gets the lowest free number, so every number below it is in use), or
// when accept finds no descriptor at all. Either says how many descriptors the sessions may hold with the
// reserve left free (the bound): as many as they hold then, a reserve fewer when accept found none. What
// the rest of the process holds changes meanwhile (a burst of files closes, what took all the descriptors
// lets go of them), so while the shortage lasts the bound is raised to what the true count of open
// descriptors leaves below the reserve (openDescriptorCount) when that is more, looked at when the bound
// or the share would close a connection, at most every kRebaseMs (at once after accept found none). A
// session holds its socket, the files of a disk its client holds, paused or not (ClientFileCharge: a file
// shared by many clients counted once) and, for a while, the pipe of a range held in memory (SideDescriptors), so
// that a session taken on before the shortage that opens one later takes the place of a newcomer rather
// than the reserve's.
//
// At each connection taken, at each accept that finds no descriptor and at each tick of a port's idle
// sweep, every address group holding more than its share (a quarter of the bound, at least kShareFloor:
// connections taken before the shortage, files taken after an accept) gives back its own connections, of
// any port, the oldest first, until it is within its share, whatever they are doing: each is ended at once
// with what its queue holds, or, while another thread holds its lock, at its loop's next step, and counts
// as given back from the moment it is ended (IoSession::endForDescriptors). While they are being given
// back, a newcomer of a group within its share is kept, past the bound if need be, and nothing else gives
// way for it: no other address's connection, and not the reserve. Otherwise each connection taken beyond
// the bound has, in its place, the oldest connections without a whole first message closed, of any port, as
// many as it takes, so that a peer that keeps opening idle connections only ever replaces its own; when
// none is left, one for one, the oldest connection of the address group (common/AddressGroup.h) that holds
// the most descriptors, of any port, as long as that holds more than the newcomer's group, so that the
// holder pays, not the newcomer; else (the newcomer's group holds the most, or the one that holds more has
// nothing left to close) the newcomer is closed, never kept past the bound. And an address group that holds
// its share has its newcomers closed. (Only the sessions' descriptors are counted: once descriptors closed
// to make room have been given back, the lowest free number says nothing of how many are left.) A
// connection whose first bytes have come and are not handled yet is not taken for silent
// (SessionRegistry::closeOldestWaiting). The loops of the connections closed give their descriptors back
// within a round; so that a burst of connections does not take the reserve before they have, the port rests
// a moment while many are still to be given back.
//
// One WARN line tells when a shortage begins; it is over, with a line, once the ports have taken
// connections for kCalmMs without reaching the reserve or closing any. The ports' lines count the
// connections closed (PortCloseLog), one line a minute per address. One object serves all the ports on
// a set of loops (EventLoops::shortage()). Safe from any thread.
class DescriptorShortage {
public:
    static constexpr int64_t kCalmMs = 10000;
    // How often at most the bound is set anew from the true count while a shortage lasts: the count asks
    // the kernel about every number below the limit.
    static constexpr int64_t kRebaseMs = 1000;
    // The least share of an address group during a shortage: room for a farm of encoders behind one NAT,
    // with the players beside them, however low the process's limit.
    static constexpr int kShareFloor = 64;

    // Why a connection that a port took while descriptors were short was closed at once (Taken).
    enum class Refusal {
        kNone,
        kShareHeld,  // its address group holds its share
        kNoRoom,     // the ports hold their bound, and no other group holds more than its own would
        kBoundHeld,  // the ports hold their bound, and another group holds more but gives none back for it
    };
    // What a port does with a connection it took (accepted).
    struct Taken {
        Refusal refusal = Refusal::kNone;  // kNone: kept
        bool rest = false;  // the port rests a moment before it takes the next (many are still to go)
        int held = 0;       // what its address group held, and its share, when refused
        int share = 0;
    };

    // The descriptors kept free for the work of the process under a limit: an eighth of it, within
    // 16..256.
    static int reserveOf(long long limit);
    // Whether a shortage is under way on any set of loops of the process: the open-file caches keep no
    // descriptor of a file nobody reads meanwhile.
    static bool anyShort() { return s_shortCount.load(std::memory_order_relaxed) > 0; }

    // A port's registry (not owned) takes part from its bind until its acceptor stops.
    void addPort(SessionRegistry& registry);
    void removePort(SessionRegistry& registry);
    // A port is about to take on a connection accepted on descriptor `fd` from a peer of `group`: during
    // a shortage, the connections that give way to it as far as it passes the bound are closed, or it is
    // to be closed itself (Taken::refusal). From the port's listener; `port` names it in the log.
    [[nodiscard]] Taken accepted(int fd, int port, const std::string& group);
    // Accept failed on that port for want of descriptors: the address groups over their share give back
    // what they hold beyond it, and up to a reserve's worth of the oldest connections without a whole first
    // message are closed. Whether descriptors are about to be given back (by those, or by others closed so
    // before whose loops have not ended them yet), so that accept may be tried again as soon as their loops
    // have.
    [[nodiscard]] bool ranOut(int port);
    // During a shortage, the address groups over their share give back what they hold beyond it (the
    // files their sessions took after their accept, say). Each port's idle sweep calls it at every tick.
    void holdShares();
    // Whether a shortage is under way.
    bool isShort() const { return m_short.load(std::memory_order_relaxed); }
    // The descriptors each address group holds, kept by the ports' registries and the files their clients
    // hold (ClientFiles).
    const std::shared_ptr<AddressDescriptors>& addresses() const { return m_addresses; }

    ~DescriptorShortage();

private:
    // Begins a shortage (logged) unless one is under way, notes that it goes on, and lowers the bound of
    // the sessions' descriptors to `bound`. Under m_mutex.
    void shortLocked(int port, int reserve, int bound);
    // When the bound or a share would close a connection (the ports holding more than the bound with
    // `newcomers` not listed yet, a group of newcomers holding `newcomersHeld` with them, or a group over its
    // share) and the bound was not set for kRebaseMs, raises it to the descriptors below the reserve that
    // the rest of the process does not hold, by the true count of those open, when that is more. Under
    // m_mutex.
    void rebaseIfClosingLocked(long long limit, int reserve, int newcomers, int newcomersHeld, int64_t now);
    // Ends the shortage (logged) once the ports have been calm for kCalmMs. Under m_mutex.
    void endIfCalmLocked(int64_t now);
    // The port whose session `since` (an optional listing time) names the oldest; null when none names
    // any. Under m_mutex.
    template <class Since>
    SessionRegistry* portWithOldestLocked(Since since) const;
    // Closes up to `count` of the oldest connections without a whole first message, of all the ports.
    // Under m_mutex.
    int closeOldestLocked(int count);
    // Ends the oldest connection of the group, of any port, whatever it is doing (counted in the port's log
    // by `why`, with what the group held); whether it had one. Under m_mutex.
    bool endOldestOfGroupLocked(const std::string& group, PortCloseLog::ShortEnd why, int held, int share);
    // Every group over `share` gives back its oldest connections, of any port, until it is within it (or
    // has none left to give); how many were ended. Under m_mutex.
    int holdSharesLocked(int share);
    // Ends the oldest connection of the group that holds the most but `group`, of any port, if it holds
    // more than `group` (`held`), or more than `share`; whether it did. Under m_mutex.
    bool closeForNewcomerLocked(const std::string& group, int held, int share);
    // What one group may hold during the shortage. Under m_mutex.
    int shareLocked() const;
    // The sessions of all the ports that hold their descriptors (SessionRegistry::holdingCount) with the
    // descriptors that sessions hold beside their sockets, and the sessions closed to make room that their
    // loops have not ended yet. Under m_mutex.
    int holdingLocked() const;
    int closingLocked() const;

    static std::atomic<int> s_shortCount;  // the objects that are short now

    const std::shared_ptr<AddressDescriptors> m_addresses = std::make_shared<AddressDescriptors>();
    std::mutex m_mutex;
    std::vector<SessionRegistry*> m_ports;  // m_mutex
    std::atomic<bool> m_short{false};       // changed under m_mutex
    int m_bound = 0;                        // m_mutex: the descriptors the sessions may hold during a shortage
    int m_shortPort = 0;                    // m_mutex: the port whose connection began the shortage
    int64_t m_lastShortMs = 0;              // m_mutex: when the reserve was last reached or a connection closed
    int64_t m_rebasedMs = 0;                // m_mutex: when the bound was last set from the true count
    // m_mutex: the connections closed during the shortage: without a whole first message, of the group
    // that held the most, of groups over their share, and newcomers refused
    uint64_t m_silentClosed = 0;
    uint64_t m_heldMostClosed = 0;
    uint64_t m_overShareClosed = 0;
    uint64_t m_refused = 0;
};
