#pragma once

#include <cstdint>
#include <string>

#include "common/TalliedLog.h"

// The log lines about the connections a port closes on its own: those that sent no whole first message
// (at its limit, in favour of newer connections while the port's slots for them are full, or for want of
// descriptors), those idle longest between their requests in favour of newer connections while the
// sessions of their address or of the port are full, those closed while descriptors ran short (of the
// address that held the most, in favour of another's, of an address beyond its share, or as they were
// taken), and players that read nothing for the port's idle limit. A peer may cause these by the
// thousand (an attacker opening connection after connection, a viewer whose players hang), so each is
// told as one line per address group per minute with the count (TalliedLog); every event is told, the
// first of an address within a second. Safe from any thread.
class PortCloseLog {
public:
    static constexpr int64_t kPeriodMs = 60000;

    // Why a connection that sent no whole first message was closed.
    enum SilentEnd : size_t { kAtLimit, kForNewer, kForDescriptors, kSilentEnds };

    void silentClosed(const std::string& share, SilentEnd why) { m_silent.count(share, why); }
    // Why a connection without a request in progress was closed in favour of a newer one: the sessions
    // of its address group were full, or those of the port.
    enum IdleEnd : size_t { kShareFull, kPortFull, kIdleEnds };

    void idleClosed(const std::string& share, IdleEnd why) { m_idle.count(share, why); }
    // Why a connection was closed while descriptors ran short (DescriptorShortage): its address group held
    // the most and it gave way to another's connection, or its group held more than its share and gave
    // back its oldest; or it was closed as it was taken since its group held its share, or since the ports
    // held their bound and no group held more than its own, or since they held their bound while another
    // group held more (with nothing of it to close in its place).
    enum ShortEnd : size_t { kGaveWay, kOverShare, kShareHeld, kNoRoom, kBoundHeld, kShortEnds };

    // `held`: what its group held then; `bound`: what the ports may hold (-1 when not told); `groupShare`:
    // what one group may hold.
    void shortClosed(const std::string& share, ShortEnd why, int held, int bound, int groupShare);
    // A player (as it names itself for the log, IoSession::setReaderForLog) that read nothing for
    // `quietMs` was closed.
    void stalledPlayerClosed(const std::string& share, const std::string& player, int64_t quietMs);
    // Writes the lines that are due about the port, whose limits they name.
    void writeDue(int port, int firstMessageLimitMs, int idleLimitMs, int maxSessions, int maxSessionsPerAddress);

private:
    TalliedLog m_silent{kPeriodMs, kSilentEnds};
    TalliedLog m_idle{kPeriodMs, kIdleEnds};
    TalliedLog m_short{kPeriodMs, kShortEnds};
    TalliedLog m_stalled{kPeriodMs, 1};
};
