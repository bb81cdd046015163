#include "common/CommandFrameSocket.h"

#include "platform/Clock.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

CommandFrameSocket::~CommandFrameSocket() { close(); }

void CommandFrameSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void CommandFrameSocket::setDeadlineIn(int timeoutMs) { deadlineMs_ = platform::nowMs() + (timeoutMs < 1 ? 1 : timeoutMs); }

bool CommandFrameSocket::waitFor(short events) const {
    for (;;) {
        const int64_t left = deadlineMs_ - platform::nowMs();
        if (left <= 0) return false;
        pollfd entry{fd_, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool CommandFrameSocket::connectTo(const sockaddr_in& address, int timeoutMs) {
    close();
    // Non-blocking throughout: every wait is a poll bounded by the deadline.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    setDeadlineIn(timeoutMs);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
    int error = errno;
    if (error == EINPROGRESS && waitFor(POLLOUT)) {
        socklen_t length = sizeof(error);
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return true;
    }
    close();
    return false;
}

bool CommandFrameSocket::sendAll(const char* data, size_t length) {
    if (fd_ < 0) return false;
    size_t sent = 0;
    while (sent < length) {
        const ssize_t count = ::send(fd_, data + sent, length - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
        } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(POLLOUT)) return false;
        } else {
            return false;
        }
    }
    return true;
}

long CommandFrameSocket::receiveSome(char* out, size_t capacity) {
    if (fd_ < 0) return -1;
    for (;;) {
        const ssize_t count = ::recv(fd_, out, capacity, 0);
        if (count >= 0) return static_cast<long>(count);
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (!waitFor(POLLIN)) return -1;
    }
}

bool CommandFrameSocket::receiveExactly(char* out, size_t length) {
    size_t received = 0;
    while (received < length) {
        const long count = receiveSome(out + received, length - received);
        if (count <= 0) return false;
        received += static_cast<size_t>(count);
    }
    return true;
}

bool makeIpv4SocketAddress(const std::string& dotted, int port, sockaddr_in& out) {
    if (port < 1 || port > 65535) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) != 1) return false;
    out = address;
    return true;
}
