#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A small receiver of the command channel for tests that need a peer answering several requests (a
// cluster centre, a transfer program). It listens on a loopback address at a port the system picks and
// serves one connection at a time on its own thread: it reads the command frame, the key frame when
// told to expect one (senders add it towards any host other than "127.0.0.1"), and the body frame, then
// answers with what the handler returns; a handler result of nullopt closes the connection unanswered.
class CommandChannelTestServer {
public:
    struct Request {
        std::string command;
        std::string key;
        std::string body;
    };
    using Handler = std::function<std::optional<std::string>(const Request&)>;

    explicit CommandChannelTestServer(Handler handler, const char* address = "127.0.0.1", bool expectKey = false);
    ~CommandChannelTestServer();
    CommandChannelTestServer(const CommandChannelTestServer&) = delete;
    CommandChannelTestServer& operator=(const CommandChannelTestServer&) = delete;

    uint16_t port() const { return port_; }
    // Stops listening: later connections are refused.
    void stop();
    // The requests served so far, in order.
    std::vector<Request> requests() const;

private:
    void serve(int fd);

    Handler handler_;
    bool expectKey_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace testsupport
