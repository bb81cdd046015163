/*
 * Runs a loopback HTTP responder on a background thread for tests. The constructor binds an
 * ephemeral port and starts serve, which accepts one connection at a time, reads up to the blank
 * line ending the header, counts it, answers 200 or 401 by the token header and closes the
 * connection. The destructor sets stopping_, which serve notices within one 50 ms poll, joins the
 * thread and only then closes the socket.
 */
#include "tests/http/SsoTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/LoopbackTcpPeer.h"

SsoTestServer::SsoTestServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays zero, so the kernel chooses the port; getsockname reads it back, and port_
    // stays 0 if any step fails.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listenFd_, 16) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
}

SsoTestServer::~SsoTestServer() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
}

void SsoTestServer::serve() {
    while (!stopping_) {
        pollfd entry{listenFd_, POLLIN, 0};
        if (::poll(&entry, 1, 50) != 1) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::string request = testsupport::readUntil(fd, "\r\n\r\n");
        ++requests_;
        // Matching from the preceding CRLF means only a whole header line with this exact spelling
        // and value counts.
        const bool valid = request.find("\r\nX-Sso-Token: good\r\n") != std::string::npos;
        testsupport::sendText(fd, valid ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                        : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        ::close(fd);
    }
}
