#pragma once

#include <string>

// A blocking TCP client on loopback for the acceptor tests; every wait ends after a few seconds.
class TestClient {
public:
    // ipv6 picks ::1 over 127.0.0.1; a receiveBufferSize above 0 is set before connecting.
    TestClient(int port, bool ipv6, int receiveBufferSize = 0);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return m_socket != -1; }
    // False once the connection failed.
    bool sendAll(const std::string& bytes);
    // Reads until `count` bytes came, the peer ended the connection or the wait timed out.
    std::string receive(size_t count);
    // True when the server ended the connection (end of stream or reset) within the wait.
    bool waitClosedByServer(int timeoutMs);
    // Closes with a reset instead of an orderly end.
    void abort();
    void close();

private:
    int m_socket = -1;
};

// Polls the condition every few milliseconds until it holds or the time is up.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 5000);

#include <chrono>
#include <thread>

template <typename Condition>
bool waitFor(Condition condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
