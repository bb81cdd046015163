#include "netlib/PortListeners.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/AddressForLog.h"
#include "common/AddressGroup.h"
#include "netlib/IoHandler.h"
#include "netlib/IoSession.h"
#include "netlib/NetLog.h"
#include "netlib/NioSocketAcceptor.h"
#include "netlib/SessionRegistry.h"

namespace {

// As many waiting connections as the system allows: when many encoders and players reconnect at once
// (after a network blip) and the loops are slow to accept on a busy machine, a short backlog has the
// kernel reset some of them.
constexpr int listenBacklog = SOMAXCONN;
// The most connections a loop accepts from one listener in one round.
constexpr int kAcceptBatch = 32;
// The peer address as the administration, the replies and the statistics show it: IPv4 in dotted
// decimal; IPv6 as eight groups of two bytes, each byte in lowercase hexadecimal without padding
// ("00:...:01" for loopback). Log lines show the standard form instead (addressForLog).
std::string addressText(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
        return text;
    }
    const auto* bytes = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
    std::string text;
    char group[8];
    for (int i = 0; i < 16; i += 2) {
        std::snprintf(group, sizeof(group), "%x%x", bytes[i], bytes[i + 1]);
        if (i > 0) {
            text += ':';
        }
        text += group;
    }
    return text;
}

void applyBufferSizes(int socket, int receiveSize, int sendSize) {
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof(receiveSize));
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof(sendSize));
}

}  // namespace

PortListeners::PortListeners(NioSocketAcceptor& acceptor, SessionRegistry& registry)
    : m_acceptor(acceptor), m_registry(registry) {}

bool PortListeners::watchListener(int listener) {
    auto watched = std::make_unique<Listener>(m_acceptor.loops(), m_acceptor.getPort());
    Listener* raw = watched.get();
    watched->watch.onReadable = [this, raw] { acceptReady(*raw); };
    // Before the listener is watched: its first accept may already find the descriptors used up.
    if (!watched->acceptPause.start()) {
        netLog(3, "port %d: no timer to pause accepting could be made (%s): should descriptors run out, its loop "
                  "tries accept again at once",
               m_acceptor.getPort(), std::strerror(errno));
    }
    if (!m_acceptor.loops().watch(watched->watch, listener)) {
        m_errorText = "error when starting to listen";
        ::close(listener);
        return false;
    }
    m_listeners.push_back(std::move(watched));
    return true;
}

bool PortListeners::listenIPv4() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener == -1) {
        m_errorText = "error when bind port";
        return false;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_acceptor.getPort()));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        m_errorText = "error when bind port";
        ::close(listener);
        return false;
    }
    if (listen(listener, listenBacklog) != 0) {
        m_errorText = "error when starting to listen";
        ::close(listener);
        return false;
    }
    return watchListener(listener);
}

bool PortListeners::listenIPv6() {
    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener == -1) {
        return false;
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // IPv4 has its own listener; this one must not claim the IPv4 port too.
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* resolved = nullptr;
    std::string service = std::to_string(m_acceptor.getPort());
    bool ok = false;
    if (getaddrinfo("::", service.c_str(), &hints, &resolved) != 0 || resolved == nullptr) {
        m_errorText = "error when getaddrinfo";
    } else if (::bind(listener, resolved->ai_addr, resolved->ai_addrlen) != 0) {
        m_errorText = "error when bind";
    } else if (listen(listener, listenBacklog) != 0) {
        m_errorText = "error when starting to listen";
    } else {
        ok = true;
    }
    if (resolved != nullptr) {
        freeaddrinfo(resolved);
    }
    if (!ok) {
        ::close(listener);
        return false;
    }
    return watchListener(listener);
}

void PortListeners::acceptReady(Listener& listener) {
    // A batch per round, so that a flood of connections leaves the loop's sessions their turn; the
    // listener stays readable, and the loop comes back to it in its next round.
    int accepted = 0;
    int refusedShort = 0;  // of those, closed at once for want of descriptors
    bool rest = false;     // while descriptors closed to make room are still to be given back
    for (; accepted < kAcceptBatch; ++accepted) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        int socket =
            accept4(listener.watch.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket == -1) {
            // Nothing more waits, or the connection was reset before it was taken; or descriptors or memory
            // ran out, and the listener rests rather than have its loop come back to it at once.
            const int error = errno;
            if (!AcceptPause::isShortage(error)) break;
            // Connections that have said nothing give their descriptors back first; their loops close them
            // within a round, and the listener rests only that long.
            const bool outOfDescriptors = error == EMFILE || error == ENFILE;
            if (outOfDescriptors && m_acceptor.loops().shortage().ranOut(m_acceptor.getPort())) {
                listener.acceptPause.madeRoom();
            } else {
                listener.acceptPause.failed(error);
            }
            return;
        }
        const std::string remoteAddress = addressText(peer);
        if (!withinSessionLimits(peer, remoteAddress) || !hasFirstMessageSlot(peer)) {
            ::close(socket);
            continue;
        }
        const std::string logAddress = addressForLog(peer);
        const std::string group = addressGroup(logAddress);
        const DescriptorShortage::Taken taken = m_acceptor.loops().shortage().accepted(socket, m_acceptor.getPort(), group);
        rest = taken.rest;
        if (taken.refusal != DescriptorShortage::Refusal::kNone) {
            // Not kept past the bound of a shortage: the reserve is the server's own.
            ::close(socket);
            ++refusedShort;
            m_registry.refusedForDescriptors(group, taken.refusal, taken.held, taken.share);
        } else {
            try {
                acceptConnection(socket, listener.nextId++, remoteAddress, logAddress);
            } catch (...) {
                // Only the allocation of the session itself gets here; a failed handler call is handled inside.
                ::close(socket);
                netLog(3, "a connection on port %d could not be taken on: %s", m_acceptor.getPort(),
                       currentExceptionText());
            }
        }
        if (rest) {
            ++accepted;
            break;
        }
    }
    // Only a round that took connections without running short ends a shortage: while others in the
    // process free a descriptor now and then, a round takes it and runs short again at once, and the
    // shortage goes on. Connections closed as they were taken, for want of descriptors, end none.
    if (accepted > refusedShort) listener.acceptPause.accepted();
    if (rest) listener.acceptPause.madeRoom();
}

bool PortListeners::withinSessionLimits(const sockaddr_storage& peer, const std::string& remoteAddress) {
    // With first-message slots, the limits are met when a connection's first message comes, where the
    // session idle longest may give way to it (SessionRegistry::admitFirstMessage).
    if (m_acceptor.firstMessageSlots > 0) return true;
    if (m_registry.countTowardsMax() >= m_acceptor.maxSessions) {
        netLog(4, "exceed the max socket %d on port %d", m_acceptor.maxSessions, m_acceptor.getPort());
        return false;
    }
    if (m_acceptor.maxSessionsPerAddress > 0 && m_registry.countFrom(remoteAddress) >= m_acceptor.maxSessionsPerAddress) {
        refuseCrowdedAddress(peer);
        return false;
    }
    return true;
}

void PortListeners::refuseCrowdedAddress(const sockaddr_storage& peer) {
    // A peer that opens connection after connection would write a line for each.
    if (const std::optional<uint64_t> heldBack = m_crowdedLog.due()) {
        netLog(3, "client %s has %d connections open on port %d, the most one address may have; its new "
                  "connection is closed (%llu more since the last such line)",
               addressForLog(peer).c_str(), m_acceptor.maxSessionsPerAddress, m_acceptor.getPort(),
               static_cast<unsigned long long>(*heldBack));
    }
}

bool PortListeners::hasFirstMessageSlot(const sockaddr_storage& peer) {
    if (m_acceptor.firstMessageSlots <= 0) return true;
    const std::string share = addressGroup(addressForLog(peer));
    const SessionRegistry::Slot slot = m_registry.takeFirstMessageSlot(share);
    if (slot == SessionRegistry::Slot::kFree || slot == SessionRegistry::Slot::kFreed) return true;
    // A peer that opens connection after connection would write a line for each, and one with many
    // addresses a line for each address: one a minute per address, the table of them bounded.
    if (const std::optional<uint64_t> heldBack = m_withoutMessageLog.due(share)) {
        if (slot == SessionRegistry::Slot::kShareFull) {
            netLog(3, "client %s has %d connections on port %d that have not sent a whole request, the most one "
                      "address may have, and the request of each has come; its new connection is closed (%llu "
                      "more refused since the last such line)",
                   share.c_str(), m_acceptor.firstMessageSlotsPerAddress, m_acceptor.getPort(),
                   static_cast<unsigned long long>(*heldBack));
        } else {
            netLog(3, "port %d has %d connections that have not sent a whole request, the most it takes, and the "
                      "request of each has come; the new connection of client %s is closed (%llu more refused "
                      "since the last such line)",
                   m_acceptor.getPort(), m_acceptor.firstMessageSlots, share.c_str(),
                   static_cast<unsigned long long>(*heldBack));
        }
    }
    return false;
}

void PortListeners::acceptConnection(int socket, int id, const std::string& remoteAddress,
                                     const std::string& logAddress) {
    applyBufferSizes(socket, m_acceptor.receiveBufferSize, m_acceptor.sendBufferSize);
    const int port = m_acceptor.getPort();
    auto* session = new IoSession(socket, &m_acceptor, id, remoteAddress, port, logAddress);
    if (IoHandler* handler = m_acceptor.handler) {
        session->setHandler(handler);
        try {
            handler->sessionCreated(session);
        } catch (...) {
            // Listed all the same, so that its loop ends it the usual way (sessionClosed included).
            m_registry.failSession(session, "setting up", currentExceptionText());
        }
    }
    const int listed = m_registry.add(session);
    // At debug level: a peer that opens connection after connection would otherwise write a line for each.
    if (remoteAddress != "127.0.0.1") {
        netLog(1, "Accepted a new client %s  socket %d on port %d, the live session size is %d",
               logAddress.c_str(), socket, port, listed);
    }
    // The first receive: from here on its loop owns the session's receive side.
    if (!session->registerReceive()) {
        int error = errno;
        netLog(2, "the connection of client %s on port %d cannot be watched for reading: %s; it is closed",
               logAddress.c_str(), port, std::strerror(error));
        // No receive will ever complete for this session, so it is ended here rather than left listed.
        m_registry.closeSession(session);
    }
}

bool PortListeners::stopListening() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listeners.empty()) return false;
    for (auto& listener : m_listeners) {
        // First the pause's timer, which would otherwise put the listener back into its loop's epoll.
        listener->acceptPause.stop();
        m_acceptor.loops().unwatch(listener->watch);
        ::close(listener->watch.fd);
    }
    m_listeners.clear();
    return true;
}
