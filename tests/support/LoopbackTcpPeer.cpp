/*
 * Binds a listening socket to a numeric address at port 0 and reads back the port the system
 * chose. It then starts one thread that waits for a single connection, hands it to serve and
 * closes it. The destructor shuts the listener down to end that wait early. The free functions
 * loop recv and send on a served descriptor.
 */
#include "tests/support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

LoopbackTcpPeer::LoopbackTcpPeer(Serve serve, const char* address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in6 local6{};
    local6.sin6_family = AF_INET6;
    // Text that parses as IPv6, such as "::1", selects AF_INET6; anything else is read as IPv4.
    const bool ipv6 = ::inet_pton(AF_INET6, address, &local6.sin6_addr) == 1;
    if (!ipv6) ::inet_pton(AF_INET, address, &local.sin_addr);
    sockaddr* bound = ipv6 ? reinterpret_cast<sockaddr*>(&local6) : reinterpret_cast<sockaddr*>(&local);
    socklen_t length = ipv6 ? sizeof(local6) : sizeof(local);
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick, and getsockname writes the chosen port back into the same
    // struct. When any of the three calls fails, port_ stays 0.
    if (::bind(listenFd_, bound, length) == 0 && ::listen(listenFd_, 4) == 0 &&
        ::getsockname(listenFd_, bound, &length) == 0) {
        port_ = ntohs(ipv6 ? local6.sin6_port : local.sin_port);
    }
    thread_ = std::thread([this, serve] {
        pollfd entry{listenFd_, POLLIN, 0};
        // Any result but one ready descriptor, whether a timeout or an error, ends the thread
        // without serving.
        if (::poll(&entry, 1, 30000) != 1) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(fd);
        ::close(fd);
    });
}

LoopbackTcpPeer::~LoopbackTcpPeer() {
    // A listening socket shut down wakes the poll, and its accept fails; a connection being served is
    // not touched.
    ::shutdown(listenFd_, SHUT_RDWR);
    join();
    ::close(listenFd_);
}

void LoopbackTcpPeer::join() {
    if (thread_.joinable()) thread_.join();
}

std::string readExactly(int fd, size_t length) {
    std::string bytes(length, '\0');
    size_t received = 0;
    while (received < length) {
        const ssize_t count = ::recv(fd, &bytes[received], length - received, 0);
        // A close or an error before `length` bytes arrive drops whatever was read so far.
        if (count <= 0) return std::string();
        received += static_cast<size_t>(count);
    }
    return bytes;
}

std::string readUntil(int fd, const std::string& marker) {
    std::string bytes;
    char piece[512];
    // The marker is searched in everything read so far, so a marker split across two recv calls is
    // still found. Bytes that arrived after it stay in the result.
    while (bytes.find(marker) == std::string::npos) {
        const ssize_t count = ::recv(fd, piece, sizeof(piece), 0);
        if (count <= 0) break;
        bytes.append(piece, static_cast<size_t>(count));
    }
    return bytes;
}

void sendText(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += static_cast<size_t>(count);
    }
}

}  // namespace testsupport
