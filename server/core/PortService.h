#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// A network service that start-up opens on one port: the UDP rendezvous or a TCP acceptor with its
// protocol handler. Each subsystem wraps its server object in this when it is built.
class PortService {
public:
    // The media ports (RTMP, RTSP, HTTP) close a connection that has not completed its handshake or sent
    // its first request within 10 s of being taken on: a client that means to be served speaks at once,
    // and a silent one is closed well before the idle sweep (30 s without traffic, looked at every 10 s)
    // would close it, so that peers holding connections open for nothing give their descriptors back soon.
    static constexpr int kFirstMessageLimitMs = 10000;

    virtual ~PortService() = default;
    [[nodiscard]] virtual bool bind(int port) = 0;
    // Why the last bind failed, as the server reports it.
    virtual std::string errorText() const = 0;
    // Bytes whose sending has completed on the service's connections since it opened (the
    // administration's traffic counters); 0 for a service that counts none. Safe from any thread.
    virtual uint64_t bytesSent() const { return 0; }

    // The server's stop, in two steps on the stopping thread, each once. stopAccepting closes the port:
    // no connection (or datagram) is taken from then on, while the connections already open are served
    // on; it waits for nothing later than `deadline` (a thread of the service's own still busy then ends
    // with the process). closeSessions ends those connections: each first hears that its stream has
    // ended where its protocol has a way to say so, and is closed once that has been sent; each keeps a
    // copy of `hold` until then (HoldCount). Returns how many connections it ends.
    virtual void stopAccepting(std::chrono::steady_clock::time_point deadline) = 0;
    virtual int closeSessions(const std::shared_ptr<void>& hold) = 0;
};
