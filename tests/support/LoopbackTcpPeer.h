#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// A TCP server for one connection, listening on a loopback address (IPv4 or IPv6) at a port the system picks. Its
// thread accepts the first connection (waiting up to 30 s: a loaded machine may take seconds to start the
// program that connects) and hands the descriptor to `serve`, then closes it. The destructor stops a
// wait for a connection that has not come and waits for the thread.
class LoopbackTcpPeer {
public:
    using Serve = std::function<void(int fd)>;

    explicit LoopbackTcpPeer(Serve serve, const char* address = "127.0.0.1");
    ~LoopbackTcpPeer();
    LoopbackTcpPeer(const LoopbackTcpPeer&) = delete;
    LoopbackTcpPeer& operator=(const LoopbackTcpPeer&) = delete;

    uint16_t port() const { return port_; }
    // Waits until `serve` returned.
    void join();

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Blocking helpers for the `serve` functions: read exactly `length` bytes ("" when the peer closes
// first), read until `marker` has arrived (everything read), and send all bytes.
std::string readExactly(int fd, size_t length);
std::string readUntil(int fd, const std::string& marker);
void sendText(int fd, const std::string& bytes);

}  // namespace testsupport
