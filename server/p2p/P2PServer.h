#pragma once

#include "netlib/UdpSocketServer.h"
#include "server/p2p/P2PPeerTable.h"
#include "server/p2p/P2PServerHandler.h"
#include "server/core/PortService.h"

#include "common/TimedJoinThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

// The UDP rendezvous service of the media server: the datagram server on the P2P port, its handler,
// the peer table and the thread that forgets silent peers (a first pass at start, then one every
// `expiryPeriodMs`, so a silent peer goes between 120 and 130 s after it was last heard).
//
// Start-up opens it as its first port service (bind(p2p_port)) and keeps it for the life of the
// process; stop (also done by the destructor) ends both threads.
class P2PServer : public PortService {
public:
    static constexpr int kExpiryPeriodMs = 10000;

    explicit P2PServer(int expiryPeriodMs = kExpiryPeriodMs);
    ~P2PServer() override;
    P2PServer(const P2PServer&) = delete;
    P2PServer& operator=(const P2PServer&) = delete;

    // Binds the UDP port and starts serving (a running service is stopped first); false, with
    // errorText() saying why, when the port cannot be bound.
    [[nodiscard]] bool bind(int port) override;
    void stop();
    // The same, waiting for the threads no later than `deadline`: false when one is still in a step
    // then, which is left to end with the process.
    [[nodiscard]] bool stopBy(std::chrono::steady_clock::time_point deadline);

    // Why the port could not be bound ("error when bind port").
    std::string errorText() const override { return udp_.errorText(); }
    // The server stops: the rendezvous ends; datagrams have no connections to close.
    void stopAccepting(std::chrono::steady_clock::time_point deadline) override { (void)stopBy(deadline); }
    int closeSessions(const std::shared_ptr<void>&) override { return 0; }
    P2PPeerTable& peers() { return peers_; }

private:
    void expiryLoop();
    // Tells the expiry thread to end.
    void signalStop();

    const int expiryPeriodMs_;
    P2PPeerTable peers_;
    P2PServerHandler handler_{peers_};
    UdpSocketServer udp_;

    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;  // guarded by stopMutex_
    TimedJoinThread expiry_;
};
