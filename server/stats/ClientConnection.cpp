/*
 * Both calls hold mutex_, so sessionEnded waits out a running close and later closes do nothing.
 */
#include "server/stats/ClientConnection.h"

void ClientConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closeSession_) closeSession_();
}

void ClientConnection::sessionEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeSession_ = nullptr;
}
