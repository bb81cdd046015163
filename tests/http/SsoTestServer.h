#pragma once

#include <atomic>
#include <string>
#include <thread>

// A single-sign-on service on a loopback port: answers "200 OK" to a request whose header
// "X-Sso-Token" is "good" and "401 Unauthorized" to any other, one request per connection, until the
// object dies.
class SsoTestServer {
public:
    SsoTestServer();
    ~SsoTestServer();
    SsoTestServer(const SsoTestServer&) = delete;
    SsoTestServer& operator=(const SsoTestServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/check"; }
    int requests() const { return requests_.load(); }

private:
    void serve();

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};
