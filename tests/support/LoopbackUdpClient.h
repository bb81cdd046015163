#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A UDP socket bound to 127.0.0.1 at a port the system picks, for talking to a server under test.
class LoopbackUdpClient {
public:
    LoopbackUdpClient();
    ~LoopbackUdpClient();
    LoopbackUdpClient(const LoopbackUdpClient&) = delete;
    LoopbackUdpClient& operator=(const LoopbackUdpClient&) = delete;

    void sendTo(uint16_t port, const std::string& bytes) const;
    // The next datagram within `waitMs`, or "" when none comes.
    std::string receive(int waitMs = 2000) const;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
