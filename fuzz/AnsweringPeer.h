// A server on loopback for the fuzz targets whose code under test is a client (the server's HTTP client,
// FFmpeg's HTTP and RTSP clients in the transfer program): each connection it takes is sent the bytes the
// target set, as fast as the client reads them, and then either ends (the client reads the end) or stays
// open until the client or the target ends it. What each connection sends is read and kept, so that the
// target can wait for a given text. One thread serves every connection with poll: a client that opens a
// second connection before it has ended the first is answered as well.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/LoopbackPort.h"

namespace fuzzsupport {

class AnsweringPeer {
public:
    AnsweringPeer() {
        const BoundLoopbackPort bound = bindLoopbackPort();
        m_listener = bound.socket;
        m_port = bound.port;
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wake < 0 || ::listen(m_listener, 64) != 0 || !nonBlocking(m_listener)) std::abort();
        m_thread = std::thread([this] { serve(); });
    }
    ~AnsweringPeer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
        for (Connection& connection : m_connections) ::close(connection.fd);
        ::close(m_listener);
        ::close(m_wake);
    }
    AnsweringPeer(const AnsweringPeer&) = delete;
    AnsweringPeer& operator=(const AnsweringPeer&) = delete;

    int port() const { return m_port; }

    // What each connection taken from now on is sent; with `endAfter`, the peer's side of it ends once
    // the bytes are out.
    void answer(std::string bytes, bool endAfter) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(bytes);
        m_endAfter = endAfter;
        ++m_generation;
        m_endedInGeneration = false;
    }

    // Waits until a connection taken since the last answer() has sent `needle`, or the client has ended
    // one, or `limit` has passed; true unless the limit passed.
    bool waitForTextOrEnd(const std::string& needle, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (const Connection& connection : m_connections) {
                if (connection.generation == m_generation && connection.received.find(needle) != std::string::npos) {
                    return true;
                }
            }
            return m_endedInGeneration;
        });
    }

    // Ends every open connection at once: its client reads the end.
    void endConnections() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Connection& connection : m_connections) (void)::shutdown(connection.fd, SHUT_RDWR);
    }

private:
    // What a connection's client sent is kept up to this many bytes: enough for the requests of a session.
    static constexpr size_t kKeptBytes = 64 * 1024;

    struct Connection {
        int fd = -1;
        uint64_t generation = 0;
        std::string out;
        size_t sent = 0;
        bool endAfter = false;
        std::string received;
    };

    static bool nonBlocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

    void wake() {
        const uint64_t one = 1;
        (void)::write(m_wake, &one, sizeof(one));
    }

    void serve() {
        std::vector<pollfd> entries;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) return;
                entries.assign({{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}});
                for (const Connection& connection : m_connections) {
                    const bool writing = connection.sent < connection.out.size();
                    entries.push_back({connection.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
                }
            }
            if (::poll(entries.data(), entries.size(), -1) < 0) continue;
            uint64_t drained = 0;
            (void)::read(m_wake, &drained, sizeof(drained));
            std::lock_guard<std::mutex> lock(m_mutex);
            if ((entries[0].revents & POLLIN) != 0) accept();
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                const auto entry = std::find_if(entries.begin() + 2, entries.end(),
                                                [&](const pollfd& polled) { return polled.fd == it->fd; });
                if (entry == entries.end() || entry->revents == 0 || step(*it)) {
                    ++it;
                    continue;
                }
                m_endedInGeneration = m_endedInGeneration || it->generation == m_generation;
                ::close(it->fd);
                it = m_connections.erase(it);
            }
            m_changed.notify_all();
        }
    }

    // Under m_mutex.
    void accept() {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            Connection connection;
            connection.fd = fd;
            connection.generation = m_generation;
            connection.out = m_answer;
            connection.endAfter = m_endAfter;
            if (connection.out.empty() && connection.endAfter) (void)::shutdown(fd, SHUT_WR);
            m_connections.push_back(std::move(connection));
        }
    }

    // Writes what the client can take and reads what it sent; false once the client has ended the
    // connection (or it failed). Under m_mutex.
    bool step(Connection& connection) {
        while (connection.sent < connection.out.size()) {
            const ssize_t written = ::send(connection.fd, connection.out.data() + connection.sent,
                                           connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (written <= 0) break;
            connection.sent += static_cast<size_t>(written);
            if (connection.sent == connection.out.size() && connection.endAfter) (void)::shutdown(connection.fd, SHUT_WR);
        }
        char piece[16384];
        for (;;) {
            const ssize_t got = ::recv(connection.fd, piece, sizeof(piece), 0);
            if (got > 0) {
                const size_t kept = std::min(static_cast<size_t>(got), kKeptBytes - std::min(kKeptBytes, connection.received.size()));
                connection.received.append(piece, kept);
                continue;
            }
            return got < 0 && (errno == EAGAIN || errno == EINTR);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    int m_wake = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // a connection received bytes or ended
    std::string m_answer;               // m_mutex
    bool m_endAfter = false;            // m_mutex
    uint64_t m_generation = 0;          // m_mutex: answers set so far
    bool m_endedInGeneration = false;   // m_mutex: a connection of the current answer has ended
    bool m_stopping = false;            // m_mutex
    std::list<Connection> m_connections;  // m_mutex
    std::thread m_thread;
};

}  // namespace fuzzsupport
