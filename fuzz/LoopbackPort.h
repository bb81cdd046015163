// A port of 127.0.0.1 that nothing uses, for the fuzz targets that bind or refuse on loopback.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace fuzzsupport {

// A TCP socket bound to a port of 127.0.0.1 the system picks, not listening, and the port: connections
// to it are refused while the socket stays bound; once it is closed, the port is free to bind.
struct BoundLoopbackPort {
    int socket = -1;
    int port = 0;
};

// A port bound as above; `reusable` sets SO_REUSEADDR on the socket first and binds it on every IPv4
// address, so that the port the system picks is one that no socket of any 127.x address holds either
// (a client's connection waiting out its TIME_WAIT, say), which a listener on every address would
// otherwise find in use.
inline BoundLoopbackPort bindLoopbackSocket(bool reusable) {
    BoundLoopbackPort bound;
    bound.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(reusable ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bound.socket < 0 ||
        (reusable && ::setsockopt(bound.socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
        ::bind(bound.socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(bound.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    bound.port = ntohs(address.sin_port);
    return bound;
}

inline BoundLoopbackPort bindLoopbackPort() { return bindLoopbackSocket(false); }

// The same, but a listener of this process with SO_REUSEADDR may bind the port (on any address) while
// the socket still holds it. Held until that listener is bound, the port cannot become another
// process's outgoing port in between, as a port closed before the bind can.
inline BoundLoopbackPort reserveLoopbackPort() { return bindLoopbackSocket(true); }

}  // namespace fuzzsupport
