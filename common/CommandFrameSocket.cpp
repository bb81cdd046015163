/*
 * Opens a TCP socket non-blocking so that connect can be bounded by poll, then switches it back to
 * blocking and lets SO_SNDTIMEO and SO_RCVTIMEO bound each later call. connectTo first closes any
 * descriptor held, and a failed connect leaves the object without one. Also builds IPv4 socket
 * addresses and a receive target that appends to a string.
 */
#include "common/CommandFrameSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

timeval toTimeval(int ms) {
    // A zero timeval means no time-out for these options, so anything below 1 ms becomes 1 ms;
    // 2500 ms gives 2 s and 500000 µs.
    if (ms < 1) ms = 1;
    timeval value{};
    value.tv_sec = ms / 1000;
    value.tv_usec = (ms % 1000) * 1000;
    return value;
}

// Waits for a non-blocking connect to finish; true when it succeeded in time.
bool connectFinished(int fd, int timeoutMs) {
    pollfd entry{fd, POLLOUT, 0};
    int ready = 0;
    do {
        // A poll interrupted by a signal restarts with the full time-out.
        ready = ::poll(&entry, 1, timeoutMs < 1 ? 1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    // Writability alone does not mean success; SO_ERROR holds the outcome of the connect.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

CommandFrameSocket::~CommandFrameSocket() { close(); }

void CommandFrameSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool CommandFrameSocket::connectTo(const sockaddr_in& address, int timeoutMs) {
    return connectTo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), timeoutMs);
}

bool CommandFrameSocket::connectTo(const sockaddr* address, socklen_t length, int timeoutMs) {
    close();
    // Non-blocking only while connecting, so that the wait can be bounded.
    fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return false;
    const bool connected = ::connect(fd_, address, length) == 0 ||
                           (errno == EINPROGRESS && connectFinished(fd_, timeoutMs));
    // A failed connect sets flags to -1, so the one branch closes the socket for both kinds of
    // failure.
    const int flags = connected ? ::fcntl(fd_, F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close();
        return false;
    }
    setTimeouts(timeoutMs, timeoutMs);
    return true;
}

void CommandFrameSocket::setTimeouts(int sendTimeoutMs, int receiveTimeoutMs) {
    if (fd_ < 0) return;
    const timeval sendTimeout = toTimeval(sendTimeoutMs);
    const timeval receiveTimeout = toTimeval(receiveTimeoutMs);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof(receiveTimeout));
}

bool makeIpv4SocketAddress(const std::string& dotted, int port, sockaddr_in& out) {
    // The port is checked before the text is parsed; out is written only on success.
    if (port < 1 || port > 65535) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) != 1) return false;
    out = address;
    return true;
}

void appendReceivedToText(void* target, const char* data, int count) {
    static_cast<std::string*>(target)->append(data, static_cast<size_t>(count));
}
