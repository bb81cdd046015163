#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "common/TimedJoinThread.h"

class IoBuffer;
class UDPIoHandler;

// The datagram server of one UDP port (IPv4, any address). One receive is outstanding at a time, so the
// handler sees the datagrams one after the other in arrival order, on the server's receive thread.
// A datagram that fails, is empty or is longer than 1024 bytes is skipped and the next one is read:
// nothing leaves the server deaf. Replies go out synchronously on the same socket from any thread.
class UdpSocketServer {
public:
    // Datagrams are at most this long; longer ones are dropped.
    static constexpr int kMaxDatagramBytes = 1024;

    UdpSocketServer() = default;
    // Stops the receive thread and closes the socket.
    ~UdpSocketServer();
    UdpSocketServer(const UdpSocketServer&) = delete;
    UdpSocketServer& operator=(const UdpSocketServer&) = delete;

    // Links both ways: this server's handler becomes `handler` (not owned) and its server this one.
    // Called before bind.
    void setHandler(UDPIoHandler* handler);
    // Binds the port on every IPv4 address and starts receiving (a bound server is stopped first).
    // False, with errorText() set, when the socket cannot be made or bound ("error when bind port").
    [[nodiscard]] bool bind(int port);
    // Ends the receive thread and closes the socket; the handler is not called any more afterwards.
    void stop();
    // The same, waiting for the receive thread no later than `deadline`: false when it is still in the
    // handler then, and is left to end with the process (the socket stays open for it).
    [[nodiscard]] bool stopBy(std::chrono::steady_clock::time_point deadline);

    // Sends the buffer's `limit` bytes from its start as one datagram to the IPv4 address `to`, without
    // waiting for or checking the result, and deletes the buffer. Safe from any thread.
    void sendTo(IoBuffer* datagram, const sockaddr* to);

    int port() const { return port_; }
    const std::string& errorText() const { return errorText_; }
    // The socket, for handlers that answer on it directly; -1 before bind.
    int socketFd() const { return socket_; }

private:
    void receiveLoop();
    void wakeReceiver();
    void closeSockets();

    int port_ = 0;
    std::string errorText_;
    int socket_ = -1;
    int wakeFd_ = -1;                  // eventfd that ends the receive thread's wait
    UDPIoHandler* handler_ = nullptr;  // not owned
    TimedJoinThread receiver_;
};
