#pragma once

#include <sys/socket.h>

class IoBuffer;
class UdpSocketServer;

// The reaction of a UDP service to its datagrams. The server calls messageReceived for one datagram at
// a time, in arrival order, on its receive thread; the handler may answer through send at once.
class UDPIoHandler {
public:
    virtual ~UDPIoHandler() = default;

    // One datagram of 1 to 1024 bytes (its `limit` is its length) from the IPv4 address `from`. The
    // handler owns the buffer from here on and deletes it.
    virtual void messageReceived(IoBuffer* datagram, const sockaddr* from) = 0;

    // Sends a datagram on the linked server's socket (see UdpSocketServer::sendTo); without a linked
    // server the buffer is only deleted.
    void send(IoBuffer* datagram, const sockaddr* to);

    UdpSocketServer* server() const { return server_; }

private:
    friend class UdpSocketServer;
    UdpSocketServer* server_ = nullptr;  // not owned; set by UdpSocketServer::setHandler
};
