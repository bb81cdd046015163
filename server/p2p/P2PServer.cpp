/*
 * bind opens the UDP socket and then starts the expiry thread. Stopping sets stopping_ under
 * stopMutex_, wakes that thread, joins it and closes the socket.
 */
#include "server/p2p/P2PServer.h"
#include "common/ThreadName.h"

#include <chrono>

P2PServer::P2PServer(int expiryPeriodMs) : expiryPeriodMs_(expiryPeriodMs) { udp_.setHandler(&handler_); }

P2PServer::~P2PServer() { stop(); }

bool P2PServer::bind(int port) {
    // Stopping first means a repeated bind never leaves two expiry threads running.
    stop();
    if (!udp_.bind(port)) return false;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // stop() left this true; without the reset, the new thread would exit at once.
        stopping_ = false;
    }
    expiry_.start([this] { expiryLoop(); });
    nameThread(expiry_.thread(), "peer-expiry");
    return true;
}

void P2PServer::stop() {
    signalStop();
    expiry_.join();
    udp_.stop();
}

bool P2PServer::stopBy(std::chrono::steady_clock::time_point deadline) {
    signalStop();
    // The port first: no datagram is taken from then on, while the expiry thread ends meanwhile.
    const bool portClosed = udp_.stopBy(deadline);
    return expiry_.joinBy(deadline) && portClosed;
}

void P2PServer::signalStop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
}

void P2PServer::expiryLoop() {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopping_) {
        // Unlocked during the sweep so that signalStop is not held up by the table's work.
        lock.unlock();
        peers_.removeSilentPeers();
        lock.lock();
        // The predicate catches a stop signalled before the wait and ignores spurious wakeups.
        stopSignal_.wait_for(lock, std::chrono::milliseconds(expiryPeriodMs_), [this] { return stopping_; });
    }
}
