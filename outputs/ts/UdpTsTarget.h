#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

// A UDP or multicast destination of MPEG-TS datagrams, "a.b.c.d:port".
class UdpTsTarget {
public:
    // The open target, or null (with a log line) when the text names no IPv4 address and port from 1
    // to 65535, or no socket can be made.
    static std::unique_ptr<UdpTsTarget> open(const std::string& target);
    ~UdpTsTarget();
    UdpTsTarget(const UdpTsTarget&) = delete;
    UdpTsTarget& operator=(const UdpTsTarget&) = delete;

    // One datagram; a failed send is dropped (the receiver may come and go).
    void send(const uint8_t* data, size_t length);

private:
    UdpTsTarget(int socket, const sockaddr_in& address) : m_socket(socket), m_address(address) {}

    const int m_socket;
    const sockaddr_in m_address;
};
