/*
 * HTTP clients for tests. fetchHttp makes one plain GET and reads its head and a Content-Length
 * body. SlowHttpReaders connects every reader (optionally from a source address and with a receive
 * buffer size), sends each GET and reads each head in its constructor. A trickle thread then takes
 * at most m_stepBytes from each connection every kStepMs under m_mutex, counting the bytes and, if
 * asked, keeping them. wrongBodies stops the trickle and reads the rest at full speed before
 * comparing; the destructor stops it and closes the sockets.
 */
#include "tests/support/SlowHttpReaders.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tests/support/LoopbackClient.h"

namespace testsupport {

namespace {

constexpr int kWaitMs = 30000;

// An empty `from` connects from the default source address.
int connectFrom(const std::string& from, int port, int receiveBuffer) {
    return from.empty() ? connectLoopback(port, kWaitMs, receiveBuffer)
                        : connectLoopbackFrom(from, port, kWaitMs, receiveBuffer);
}

// Reads until `body` holds `length` bytes or the connection ends.
void readBody(int fd, size_t length, std::string& body) {
    // Never asks for more than the missing bytes, so nothing after the body is consumed.
    char chunk[65536];
    while (body.size() < length) {
        const ssize_t got = ::recv(fd, chunk, std::min(sizeof(chunk), length - body.size()), 0);
        if (got <= 0) return;
        body.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

// The minimal HTTP/1.1 request: only a Host header naming the loopback address and port.
std::string httpGetRequest(int port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Reads one byte at a time so that no body byte is taken with the head. Returns "" when the
// connection ends before the blank line.
std::string readHttpHead(int fd) {
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

size_t httpContentLength(const std::string& head) {
    // The match is case-sensitive with exactly one space, and 16 is the length of "Content-Length:
    // ". A missing header gives 0.
    const size_t at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
}

// Returns the status line (such as "HTTP/1.1 200 OK") and the body. Both are empty when connecting
// fails, and the body is empty when no head arrives.
std::pair<std::string, std::string> fetchHttp(int port, const std::string& target, const std::string& from) {
    const int fd = connectFrom(from, port, 0);
    if (fd < 0) return {};
    std::pair<std::string, std::string> reply;
    const std::string head = sendEvery(fd, httpGetRequest(port, target)) ? readHttpHead(fd) : std::string();
    if (!head.empty()) {
        reply.first = head.substr(0, head.find("\r\n"));
        readBody(fd, httpContentLength(head), reply.second);
    }
    ::close(fd);
    return reply;
}

// The step is capped at kStepBytes because trickle() reads into a buffer of that size.
SlowHttpReaders::SlowHttpReaders(int port, const std::vector<Reader>& readers, int receiveBuffer, bool keepBodies,
                                 size_t stepBytes)
    : m_keepBodies(keepBodies), m_stepBytes(std::min(stepBytes, kStepBytes)) {
    for (const Reader& reader : readers) {
        Connection connection;
        connection.fd = connectFrom(reader.from, port, receiveBuffer);
        if (connection.fd >= 0 && sendEvery(connection.fd, httpGetRequest(port, reader.target))) {
            connection.head = readHttpHead(connection.fd);
        }
        // Failed readers are kept with fd -1 or an empty head, so indices still match the readers
        // passed in.
        m_connections.push_back(std::move(connection));
    }
    // Starts only after every head has been read, so the trickle takes only body bytes.
    m_trickle = std::thread([this] { trickle(); });
}

SlowHttpReaders::~SlowHttpReaders() {
    stopTrickle();
    for (Connection& connection : m_connections) {
        if (connection.fd >= 0) ::close(connection.fd);
    }
}

// Lists each reader whose head is not a 200 or whose Content-Length differs from length, by its
// index; "" when all match.
std::string SlowHttpReaders::wrongHeads(size_t length) const {
    std::string wrong;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        const std::string& head = m_connections[i].head;
        if (head.rfind("HTTP/1.1 200", 0) != 0 || httpContentLength(head) != length) {
            wrong += "reader " + std::to_string(i) + ": " + head.substr(0, head.find("\r\n")) + "; ";
        }
    }
    return wrong;
}

size_t SlowHttpReaders::answered() const {
    return static_cast<size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                             [](const Connection& connection) { return !connection.head.empty(); }));
}

// Locked because trickle() adds to taken on its thread.
uint64_t SlowHttpReaders::taken() {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t taken = 0;
    for (const Connection& connection : m_connections) taken += connection.taken;
    return taken;
}

std::string SlowHttpReaders::wrongBodies(const std::string& expected) {
    // Stops the trickle first, so from here only this thread touches the connections and no lock
    // is needed.
    stopTrickle();
    std::vector<pollfd> open;
    for (const Connection& connection : m_connections) {
        if (connection.fd >= 0 && connection.body.size() < expected.size()) open.push_back({connection.fd, POLLIN, 0});
    }
    char chunk[65536];
    // Each poll waits up to kWaitMs; the loop ends when every body is complete or closed, or when
    // a poll times out.
    while (!open.empty() && ::poll(open.data(), open.size(), kWaitMs) > 0) {
        // Walks backwards so that erasing entry i leaves the entries not yet visited in place.
        for (size_t i = open.size(); i-- > 0;) {
            if (open[i].revents == 0) continue;
            Connection& connection = connectionOf(open[i].fd);
            const size_t wanted = std::min(sizeof chunk, expected.size() - connection.body.size());
            const ssize_t got = ::recv(connection.fd, chunk, wanted, MSG_DONTWAIT);
            if (got > 0) connection.body.append(chunk, static_cast<size_t>(got));
            // EAGAIN means nothing to read yet; end of stream or any other error ends that reader.
            const bool ended = got == 0 || (got < 0 && errno != EAGAIN);
            if (ended || connection.body.size() == expected.size()) open.erase(open.begin() + static_cast<long>(i));
        }
    }
    std::string wrong;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        const Connection& connection = m_connections[i];
        if (connection.body != expected) {
            wrong += "reader " + std::to_string(i) + ": " + std::to_string(connection.body.size()) + " bytes; ";
        }
    }
    return wrong;
}

// Only called with an fd taken from m_connections, so a match always exists.
SlowHttpReaders::Connection& SlowHttpReaders::connectionOf(int fd) {
    return *std::find_if(m_connections.begin(), m_connections.end(),
                         [fd](const Connection& connection) { return connection.fd == fd; });
}

// m_mutex is held for the whole loop and released only during the wait. Reads use MSG_DONTWAIT so
// one silent peer cannot hold up the others.
void SlowHttpReaders::trickle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        for (Connection& connection : m_connections) {
            if (connection.fd < 0) continue;
            char chunk[kStepBytes];
            const ssize_t got = ::recv(connection.fd, chunk, m_stepBytes, MSG_DONTWAIT);
            if (got <= 0) continue;
            connection.taken += static_cast<uint64_t>(got);
            if (m_keepBodies) connection.body.append(chunk, static_cast<size_t>(got));
        }
        // The pace of a slow peer, not a wait for the server.
        m_stopped.wait_for(lock, std::chrono::milliseconds(kStepMs), [this] { return m_stop; });
    }
}

void SlowHttpReaders::stopTrickle() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Setting m_stop under the lock ensures the predicate check in trickle() cannot miss the
        // notification.
        m_stop = true;
    }
    m_stopped.notify_all();
    // The joinable check makes a second call harmless, such as wrongBodies followed by the
    // destructor.
    if (m_trickle.joinable()) m_trickle.join();
}

}  // namespace testsupport
