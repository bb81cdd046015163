#include "tests/support/LoopbackUdpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

LoopbackUdpClient::LoopbackUdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        port_ = ntohs(local.sin_port);
    }
}

LoopbackUdpClient::~LoopbackUdpClient() { ::close(fd_); }

void LoopbackUdpClient::sendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

std::string LoopbackUdpClient::receive(int waitMs) const {
    pollfd entry{fd_, POLLIN, 0};
    // Polling first keeps recv from blocking past waitMs. A timeout or a poll error gives "", and
    // so does an empty datagram.
    if (::poll(&entry, 1, waitMs) != 1) return std::string();
    // A datagram longer than 2048 bytes comes back cut to its first 2048.
    char data[2048];
    const ssize_t count = ::recv(fd_, data, sizeof(data), 0);
    return count > 0 ? std::string(data, static_cast<size_t>(count)) : std::string();
}

}  // namespace testsupport
