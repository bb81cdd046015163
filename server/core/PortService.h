#pragma once

#include <cstdint>
#include <string>

// A network service that start-up opens on one port: the UDP rendezvous or a TCP acceptor with its
// protocol handler. Each subsystem wraps its server object in this when it is built.
class PortService {
public:
    virtual ~PortService() = default;
    [[nodiscard]] virtual bool bind(int port) = 0;
    // Why the last bind failed, as the server reports it.
    virtual std::string errorText() const = 0;
    // Bytes whose sending has completed on the service's connections since it opened (the
    // administration's traffic counters); 0 for a service that counts none. Safe from any thread.
    virtual uint64_t bytesSent() const { return 0; }
};
