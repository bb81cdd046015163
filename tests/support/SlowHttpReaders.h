#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A GET of `target` as a client of 127.0.0.1:`port` sends it.
std::string httpGetRequest(int port, const std::string& target);
// A reply's head, read a byte at a time so that nothing of the body is taken with it; "" when none came.
std::string readHttpHead(int fd);
// The Content-Length a reply's head gives; 0 when it gives none.
size_t httpContentLength(const std::string& head);
// A request on a connection of its own, from the loopback address `from` (127.0.0.1 when empty): the
// status line and the body, "" for both when no reply came.
std::pair<std::string, std::string> fetchHttp(int port, const std::string& target, const std::string& from = "");

// Readers of HTTP replies that take them slowly (8 KB every 100 ms each unless told, about 80 KB a second), each on a
// connection of its own with a small receive buffer and from a loopback address of its own choosing, until
// told to take the rest at once. (Much slower, the server's socket buffer of 2 MiB would leave room for
// its next send only after more than the port's idle limit of 30 s, and the idle sweep would close them.)
// Each connects and reads its reply's head in turn as it is made.
class SlowHttpReaders {
public:
    // The most a reader takes every 100 ms unless told otherwise.
    static constexpr size_t kStepBytes = 8192;

    struct Reader {
        std::string from;  // "" for 127.0.0.1
        std::string target;
    };

    // `keepBodies`: the bytes taken are kept for wrongBodies, else only counted; `stepBytes`: the most each
    // takes every 100 ms.
    SlowHttpReaders(int port, const std::vector<Reader>& readers, int receiveBuffer = 16384, bool keepBodies = true,
                    size_t stepBytes = kStepBytes);
    ~SlowHttpReaders();
    SlowHttpReaders(const SlowHttpReaders&) = delete;
    SlowHttpReaders& operator=(const SlowHttpReaders&) = delete;

    // What is wrong with the heads so far, "" when each reader has a reply of `length` bytes coming.
    std::string wrongHeads(size_t length) const;
    // How many readers had a head.
    size_t answered() const;
    // The bytes of the bodies taken so far, by all the readers.
    uint64_t taken();
    // The rest of each reply at full speed, all at once (a reader left waiting for the others would be
    // idle to the server): the readers whose bodies differ from `expected`, "" when none.
    std::string wrongBodies(const std::string& expected);

private:
    struct Connection {
        int fd = -1;
        std::string head;
        std::string body;
        uint64_t taken = 0;
    };

    static constexpr int kStepMs = 100;

    Connection& connectionOf(int fd);
    void trickle();
    void stopTrickle();

    const bool m_keepBodies;
    const size_t m_stepBytes;
    std::vector<Connection> m_connections;
    std::mutex m_mutex;  // the bodies and counts, while the trickle runs
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_trickle;
};

}  // namespace testsupport
