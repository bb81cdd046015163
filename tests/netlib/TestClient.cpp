/*
 * Wraps one blocking TCP socket to a loopback port for the tests. The constructor connects, or
 * leaves the descriptor at -1 on any failure. sendAll, receive and the waits then all act on that
 * one descriptor. close or abort releases it. close resets the descriptor to -1, so a second
 * close, such as the destructor's after abort, does nothing.
 */
#include "tests/netlib/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tests/support/LoopbackClient.h"

TestClient::TestClient(int port, bool ipv6, int receiveBufferSize, const std::string& from) {
    // With a source address over IPv4, the support helper sets up the whole connection and gets
    // the wait and buffer size too. With ipv6 set, from is ignored.
    if (!ipv6 && !from.empty()) {
        m_socket = testsupport::connectLoopbackFrom(from, port, kWaitMs, receiveBufferSize);
        return;
    }
    m_socket = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket == -1) {
        return;
    }
    // The value is whole seconds with zero microseconds: 30000 ms gives 30 s, and any sub-second
    // part is dropped.
    timeval timeout{kWaitMs / 1000, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (receiveBufferSize > 0) {
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize));
    }
    int result;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        result = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        result = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // A failed connect leaves the descriptor at -1, which connected() then reports.
    if (result != 0) {
        close();
    }
}

TestClient::~TestClient() { close(); }

bool TestClient::sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test process.
        ssize_t sent = ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // A send timeout, a reset or a bad descriptor ends the loop. A partial send continues from
        // done.
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

std::string TestClient::receive(size_t count) {
    std::string received;
    char chunk[65536];
    while (received.size() < count) {
        // Asks only for what is still missing, so bytes past count stay in the socket for the next
        // call. Example: count 100000 reads at most 65536 first, then 34464.
        ssize_t got = recv(m_socket, chunk, std::min(sizeof(chunk), count - received.size()), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of stream, an error or the receive timeout returns what came so far, which may be
        // shorter than count.
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    return received;
}

bool TestClient::waitClosedByServer(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[65536];
    for (;;) {
        // The time left is recomputed each turn, so data that is read and dropped does not extend
        // the overall wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd wait{m_socket, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // Data the server still sends is read and discarded. Only end of stream or a hard error
        // such as a reset counts as closed.
        ssize_t got = recv(m_socket, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

bool TestClient::silentFor(int ms) {
    pollfd wait{m_socket, POLLIN, 0};
    // Returns false both when something is readable and when poll fails. A peer that closed also
    // counts as readable.
    return poll(&wait, 1, ms) == 0;
}

void TestClient::abort() {
    // Linger on with zero seconds makes close discard unsent data and send a reset.
    linger reset{1, 0};
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close();
}

void TestClient::close() {
    if (m_socket != -1) {
        ::close(m_socket);
        m_socket = -1;
    }
}
