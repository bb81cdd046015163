#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

// An HTTP server on 127.0.0.1 for many requests, one after another: its thread reads each request
// (header and announced body) and gives every one the same answer, then closes the connection. For an
// endpoint that many clients of one test ask at once.
class AnsweringHttpServer {
public:
    explicit AnsweringHttpServer(std::string answer);
    ~AnsweringHttpServer();
    AnsweringHttpServer(const AnsweringHttpServer&) = delete;
    AnsweringHttpServer& operator=(const AnsweringHttpServer&) = delete;

    std::string url(const std::string& path) const;
    int answered() const { return answered_; }

private:
    void serve(int fd);

    const std::string answer_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace testsupport
