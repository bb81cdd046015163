// A peer of the command channel for the fuzz targets: a listener on a loopback address whose thread
// answers each connection with the next of the replies it was given (raw bytes, the reply's framing
// included, as a peer writes them), then ends its sending side and reads the request until the client
// hangs up. With no reply left it closes the connection at once. The replies come from the input: the
// client reads whatever another program would send it. A connection ends with a reset, so that the
// many connections of a run leave no loopback ports waiting out their TIME_WAIT.
//
// Made once per process and never destroyed (its thread serves to the end). Its methods from any
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fuzzsupport {

class CommandPeer {
public:
    // Listens on `address` (a loopback address in dotted form) at a port the system picks.
    explicit CommandPeer(const char* address) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        socklen_t length = sizeof(bound);
        if (m_listener < 0 || ::inet_pton(AF_INET, address, &bound.sin_addr) != 1 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            std::fprintf(stderr, "CommandPeer: cannot listen on %s\n", address);
            std::abort();
        }
        m_port = ntohs(bound.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    CommandPeer(const CommandPeer&) = delete;
    CommandPeer& operator=(const CommandPeer&) = delete;

    int port() const { return m_port; }

    // The replies of the next connections, one each, in order; those still unused are dropped.
    void setReplies(std::vector<std::string> replies) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
    }

    // Waits until no connection is being answered (at most `limit`), then drops the replies left
    // unused: nothing of the input stays with the peer.
    void settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait_for(lock, limit, [this] { return !m_answering; });
        m_replies.clear();
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::string reply;
            bool answered = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answering = true;
                if (!m_replies.empty()) {
                    reply = std::move(m_replies.front());
                    m_replies.pop_front();
                    answered = true;
                }
            }
            if (answered) answer(connection, reply);
            const linger reset{1, 0};
            (void)::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            ::close(connection);
            reply = std::string();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answering = false;
            }
            m_idle.notify_all();
        }
    }

    // Sends the reply while reading the request, then reads until the client hangs up (a client that
    // waits for more than the reply holds sees the end of it).
    static void answer(int connection, const std::string& reply) {
        size_t sent = 0;
        bool writing = true;
        char sink[65536];
        for (;;) {
            if (writing && sent == reply.size()) {
                ::shutdown(connection, SHUT_WR);
                writing = false;
            }
            pollfd entry{connection, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
            if (::poll(&entry, 1, kSilenceLimitMs) != 1) return;  // a client that neither reads nor ends
            if ((entry.revents & POLLIN) != 0 || (entry.revents & (POLLHUP | POLLERR)) != 0) {
                const ssize_t got = ::recv(connection, sink, sizeof(sink), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
            }
            if (writing && (entry.revents & POLLOUT) != 0) {
                const ssize_t put = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (put < 0 && errno != EAGAIN && errno != EINTR) return;
                if (put > 0) sent += static_cast<size_t>(put);
            }
        }
    }

    // Longer than any client of the targets waits for a reply.
    static constexpr int kSilenceLimitMs = 60000;

    int m_listener = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_idle;     // with m_mutex: a connection has been answered
    std::deque<std::string> m_replies;  // m_mutex
    bool m_answering = false;           // m_mutex
};

}  // namespace fuzzsupport
