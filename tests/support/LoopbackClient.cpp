#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

int connectTo(int port, int timeoutMs, int receiveBuffer, const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, so that the buffer is already in force when the connection opens.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    // Splits milliseconds into seconds and microseconds: 2500 ms gives {2, 500000}.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // The bind has to come before connect, or the system picks the source address itself.
    if (from != nullptr && !bindToLoopbackAddress(fd, from)) {
        ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool bindToLoopbackAddress(int fd, const std::string& from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    return ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0;
}

int connectLoopback(int port, int timeoutMs, int receiveBuffer) {
    return connectTo(port, timeoutMs, receiveBuffer, nullptr);
}

int connectLoopbackFrom(const std::string& from, int port, int timeoutMs, int receiveBuffer) {
    return connectTo(port, timeoutMs, receiveBuffer, from.c_str());
}

bool sendEvery(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. An error, a
        // send timeout on a socket that has one, or a return of 0 ends the loop with false.
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

}  // namespace testsupport
