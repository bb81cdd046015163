/*
 * Keeps connections open that never send anything, with one thread per source address. Each thread
 * keeps a fixed set of slots filled: every round it checks each slot, replaces any connection the
 * server has closed or that failed to open, counts each attempt in opened_, and sleeps until the
 * round's end. The destructor sets stopping_ and joins the threads, and each thread closes its own
 * sockets as it leaves.
 */
#include "tests/support/SilentConnections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

namespace {

// A connection from the source address that says nothing; -1 when it cannot be made.
int openSilent(int port, const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Binding the local address before connect makes the server see the connection as coming from
    // that source address, with a port the kernel picks.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has ended the connection (end of stream or reset).
bool closedByServer(int fd) {
    // A zero timeout means no waiting. A readable socket with data makes recv return 1, so it
    // counts as open (that byte is consumed); 0 means end of stream and a negative result means an
    // error such as a reset.
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

SilentConnections::SilentConnections(int port, const std::vector<std::string>& addresses, int perAddress) {
    for (const std::string& address : addresses) {
        threads_.emplace_back([this, port, address, perAddress] { keep(port, address, perAddress); });
    }
}

SilentConnections::~SilentConnections() {
    stopping_ = true;
    for (std::thread& thread : threads_) thread.join();
}

void SilentConnections::keep(int port, const std::string& address, int perAddress) {
    // Slots start at -1, so the first round opens all of them.
    std::vector<int> open(static_cast<size_t>(perAddress), -1);
    while (!stopping_) {
        const auto roundEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoundMs);
        for (int& fd : open) {
            // A slot that failed to connect stays at -1 and is tried again each round. opened_
            // counts every attempt, including failed ones.
            if (fd >= 0 && !closedByServer(fd)) continue;
            if (fd >= 0) ::close(fd);
            fd = openSilent(port, address);
            ++opened_;
        }
        // sleep_until keeps rounds kRoundMs apart however long reconnecting took, so stopping_ is
        // seen at most one round late.
        std::this_thread::sleep_until(roundEnd);
    }
    for (int fd : open) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace testsupport
