#include "server/p2p/P2PServer.h"
#include "common/ThreadName.h"

#include <chrono>

P2PServer::P2PServer(int expiryPeriodMs) : expiryPeriodMs_(expiryPeriodMs) { udp_.setHandler(&handler_); }

P2PServer::~P2PServer() { stop(); }

bool P2PServer::bind(int port) {
    stop();
    if (!udp_.bind(port)) return false;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = false;
    }
    expiry_ = std::thread([this] { expiryLoop(); });
    nameThread(expiry_, "peer-expiry");
    return true;
}

void P2PServer::stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (expiry_.joinable()) expiry_.join();
    udp_.stop();
}

void P2PServer::expiryLoop() {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopping_) {
        lock.unlock();
        peers_.removeSilentPeers();
        lock.lock();
        stopSignal_.wait_for(lock, std::chrono::milliseconds(expiryPeriodMs_), [this] { return stopping_; });
    }
}
