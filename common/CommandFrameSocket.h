#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The TCP connection behind the outgoing clients (command channel, HTTP). It behaves like a blocking
// socket, but every call gives up at a deadline, so a peer that accepts and never answers, or one that
// drips a byte now and then, cannot hold the calling thread for ever. The descriptor is close-on-exec
// and closed by the destructor. One thread uses an object at a time.
class CommandFrameSocket {
public:
    CommandFrameSocket() = default;
    ~CommandFrameSocket();
    CommandFrameSocket(const CommandFrameSocket&) = delete;
    CommandFrameSocket& operator=(const CommandFrameSocket&) = delete;

    // Opens the connection; false when it is refused or not made within `timeoutMs`.
    [[nodiscard]] bool connectTo(const sockaddr_in& address, int timeoutMs);
    // Every later send and receive must be done within `timeoutMs` from now.
    void setDeadlineIn(int timeoutMs);

    // Sends every byte; false on an error, a closed peer or the deadline.
    [[nodiscard]] bool sendAll(const char* data, size_t length);
    // Receives exactly `length` bytes; false when the peer closes early, on an error or the deadline.
    [[nodiscard]] bool receiveExactly(char* out, size_t length);
    // One receive of at most `capacity` bytes: the count, 0 when the peer closed, -1 on an error or the
    // deadline.
    long receiveSome(char* out, size_t capacity);

    void close();

private:
    // Waits until the socket is ready for `events` or the deadline passes.
    bool waitFor(short events) const;

    int fd_ = -1;
    int64_t deadlineMs_ = 0;
};

// The IPv4 address of a dotted-decimal text (no name is resolved) and a TCP port; false when the text
// is no such address or the port is outside 1..65535.
[[nodiscard]] bool makeIpv4SocketAddress(const std::string& dotted, int port, sockaddr_in& out);
