#pragma once

#include <string>

// A blocking TCP client on loopback for the acceptor tests; every wait ends after kWaitMs (generous, so
// that a loaded machine does not make a wait for something that must happen run out).
class TestClient {
public:
    static constexpr int kWaitMs = 30000;

    // ipv6 picks ::1 over 127.0.0.1; a receiveBufferSize above 0 is set before connecting; over IPv4,
    // `from` is the loopback address it connects from (127.0.0.1 when empty).
    TestClient(int port, bool ipv6, int receiveBufferSize = 0, const std::string& from = std::string());
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return m_socket != -1; }
    // False once the connection failed.
    bool sendAll(const std::string& bytes);
    // Reads until `count` bytes came, the peer ended the connection or the wait timed out.
    std::string receive(size_t count);
    // True when the server ended the connection (end of stream or reset) within the wait.
    bool waitClosedByServer(int timeoutMs = kWaitMs);
    // True when no byte arrives within `ms` (a short wait, for what must not come yet).
    bool silentFor(int ms);
    // Closes with a reset instead of an orderly end.
    void abort();
    void close();

private:
    int m_socket = -1;
};
