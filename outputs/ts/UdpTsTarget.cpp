/*
 * Opens a non-blocking UDP socket for an "a.b.c.d:port" text and sends each datagram to that fixed
 * address. The socket is closed when the object is destroyed.
 */
#include "outputs/ts/UdpTsTarget.h"

#include "common/Log.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kMulticastTtl = 64;

bool parsePort(const std::string& text, uint16_t* port) {
    // Only digits, and at most five, so stoi can neither throw nor overflow; the range check then
    // refuses values such as 0 or 99999.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

std::unique_ptr<UdpTsTarget> UdpTsTarget::open(const std::string& target) {
    // The text is split at its last colon, and the part before it must parse as a dotted IPv4
    // address.
    const size_t colon = target.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    uint16_t port = 0;
    if (colon == std::string::npos || !parsePort(target.substr(colon + 1), &port) ||
        inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr) != 1) {
        logError("ts address %s refused: it needs an IPv4 address and a port (a.b.c.d:port)", target.c_str());
        return nullptr;
    }
    address.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logError("ts socket create error: %s", std::strerror(errno));
        return nullptr;
    }
    const int on = 1;
    // Failing options are only logged; the target still opens.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) logError("ts set SO_REUSEADDR error");
    const int ttl = kMulticastTtl;
    // The TTL applies only to multicast destinations.
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) logError("ts set IP_MULTICAST_TTL error");
    return std::unique_ptr<UdpTsTarget>(new UdpTsTarget(fd, address));
}

UdpTsTarget::~UdpTsTarget() { ::close(m_socket); }

// The socket is non-blocking, so a full send buffer drops the datagram instead of waiting;
// MSG_NOSIGNAL avoids SIGPIPE.
void UdpTsTarget::send(const uint8_t* data, size_t length) {
    (void)::sendto(m_socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address));
}
