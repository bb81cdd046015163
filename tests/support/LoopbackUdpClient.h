#pragma once

#include <cstdint>
#include <string>

#include "tests/support/ReceiveBefore.h"

namespace testsupport {

// A UDP socket bound to 127.0.0.1 at a port the system picks, for talking to a server under test.
class LoopbackUdpClient {
public:
    LoopbackUdpClient();
    ~LoopbackUdpClient();
    LoopbackUdpClient(const LoopbackUdpClient&) = delete;
    LoopbackUdpClient& operator=(const LoopbackUdpClient&) = delete;

    void sendTo(uint16_t port, const std::string& bytes) const;
    // The next datagram within `waitMs` (by default as long as a reply may take on a crowded machine),
    // or "" when none comes.
    std::string receive(int waitMs = kReplyWaitMs) const;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
