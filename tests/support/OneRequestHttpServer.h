#pragma once

#include "tests/support/LoopbackTcpPeer.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// A one-request HTTP server on loopback: keeps the request it received (header and announced body) and
// answers with the given pieces, each in its own TCP segment.
class OneRequestHttpServer {
public:
    explicit OneRequestHttpServer(std::vector<std::string> pieces, const char* address = "127.0.0.1");

    std::string url(const std::string& path) const;
    std::string hostLine() const;
    uint16_t port() const { return peer_.port(); }
    // The request as received so far (all of it once the answer went out).
    std::string request();
    // Waits until the request was answered (or no client came within 5 s).
    void join() { peer_.join(); }

private:
    std::mutex mutex_;
    std::string request_;
    LoopbackTcpPeer peer_;
};

}  // namespace testsupport
