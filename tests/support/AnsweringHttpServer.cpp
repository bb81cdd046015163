/*
 * Listens on a free loopback port and serves connections one at a time on a background thread,
 * answering each with the same fixed bytes. The constructor binds to port 0 and reads back the
 * assigned port for url() before starting the accept loop. The destructor shuts the listening
 * socket down to wake that loop, joins the thread, then closes the socket. answered_ is atomic
 * because tests read it from other threads while the server thread counts.
 */
#include "tests/support/AnsweringHttpServer.h"

#include "tests/support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace testsupport {

namespace {

// The value of "Content-Length" in a request header, 0 without one.
size_t contentLength(const std::string& header) {
    // Searching from the first line break skips the request line; each header name is then
    // compared, without regard to case, just after a line break.
    for (size_t at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n", at + 2)) {
        static const char kName[] = "Content-Length:";
        if (::strncasecmp(header.c_str() + at + 2, kName, sizeof(kName) - 1) == 0) {
            // strtoul skips the space after the colon, so "Content-Length: 42" gives 42.
            return static_cast<size_t>(std::strtoul(header.c_str() + at + 2 + sizeof(kName) - 1, nullptr, 10));
        }
    }
    return 0;
}

}  // namespace

AnsweringHttpServer::AnsweringHttpServer(std::string answer) : answer_(std::move(answer)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel choose; when bind, listen or getsockname fails, port_ stays 0.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&local), length) == 0 && ::listen(listenFd_, 128) == 0 &&
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        port_ = ntohs(local.sin_port);
    }
    thread_ = std::thread([this] {
        for (;;) {
            // The destructor shuts the listening socket down, which ends the wait and the accept.
            pollfd entry{listenFd_, POLLIN, 0};
            // After the shutdown, either poll reports no POLLIN or the accept below fails, and
            // both end the thread.
            if (::poll(&entry, 1, -1) != 1 || (entry.revents & POLLIN) == 0) return;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        }
    });
}

AnsweringHttpServer::~AnsweringHttpServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
}

std::string AnsweringHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void AnsweringHttpServer::serve(int fd) {
    std::string request = readUntil(fd, "\r\n\r\n");
    const size_t headerEnd = request.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return;
    const size_t body = contentLength(request.substr(0, headerEnd + 2));
    // Body bytes already read past the blank line. With the blank line at 100 and 110 bytes read,
    // 6 are here; for a body of 20, 14 more are read.
    const size_t received = request.size() - headerEnd - 4;
    // The whole request is read before the answer, so that closing does not reset the connection.
    if (received < body) readExactly(fd, body - received);
    sendText(fd, answer_);
    // Counted only once the answer has been sent.
    ++answered_;
}

}  // namespace testsupport
