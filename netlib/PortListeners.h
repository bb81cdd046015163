#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/RateLimitedLog.h"
#include "common/RateLimitedLogPerKey.h"
#include "netlib/AcceptPause.h"
#include "netlib/EventLoops.h"

class NioSocketAcceptor;
class SessionRegistry;

// The listening sockets of one port, on IPv4 and IPv6, each watched by one of the loops, and the taking
// on of the connections they accept: each becomes an IoSession, listed in the registry and read by its
// own loop. A listener whose accept fails for want of descriptors or memory rests a while (AcceptPause)
// instead of waking its loop over and over. The port, the session limits, the buffer sizes and the
// handler are the acceptor's.
class PortListeners {
public:
    // Neither is owned; the acceptor owns both.
    PortListeners(NioSocketAcceptor& acceptor, SessionRegistry& registry);
    PortListeners(const PortListeners&) = delete;
    PortListeners& operator=(const PortListeners&) = delete;

    // Listen on the acceptor's port; false on failure, which errorText() tells. While the acceptor binds.
    bool listenIPv4();
    bool listenIPv6();
    const std::string& errorText() const { return m_errorText; }
    // Stops accepting and closes the listeners; false when none was open. Any thread but a loop.
    bool stopListening();

private:
    // A listening socket, watched by one of the loops, and what rests it when accept runs short.
    struct Listener {
        Listener(EventLoops& loops, int port) : watch(nullptr), acceptPause(loops, watch, port) {}
        LoopWatch watch;
        AcceptPause acceptPause;
        int nextId = 1;  // the id of the next session it accepts
    };

    // Has a loop accept the listener's connections; false (the listener closed) when it cannot.
    bool watchListener(int listener);
    // Accepts what the listener has waiting, a batch at a time (its loop calls again while more wait).
    void acceptReady(Listener& listener);
    // `remoteAddress` is the session's address text, `logAddress` the one its log lines show.
    void acceptConnection(int socket, int id, const std::string& remoteAddress, const std::string& logAddress);
    // Whether a connection of that peer is within the port's session limits (always, with first-message
    // slots: they are met as its first message comes); when not, says so in the log.
    bool withinSessionLimits(const sockaddr_storage& peer, const std::string& remoteAddress);
    // Logs (at most once a second) that a connection was closed since its peer has the most sessions one
    // address may have.
    void refuseCrowdedAddress(const sockaddr_storage& peer);
    // Whether a connection of that peer finds a first-message slot (always, when the acceptor has none),
    // the oldest connection without a whole first message closed in its place when they are full; when
    // not, says so in the log (at most once a minute per address group).
    bool hasFirstMessageSlot(const sockaddr_storage& peer);

    NioSocketAcceptor& m_acceptor;
    SessionRegistry& m_registry;
    std::string m_errorText;
    RateLimitedLog m_crowdedLog{1000};
    RateLimitedLogPerKey m_withoutMessageLog{60000};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Listener>> m_listeners;  // m_mutex once bind has returned
};
