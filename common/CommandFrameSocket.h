#pragma once

#include <netinet/in.h>

#include <string>

// The blocking TCP connection behind the outgoing clients (command channel, HTTP). Connecting gives up
// after its time-out, and the socket's send and receive time-outs end every later call on a stalled
// peer, so the blocking loops of ServerUtil (sendFully, receiveExactly) cannot hold the calling thread
// for ever. The descriptor is close-on-exec and closed by the destructor. One thread uses an object at
// a time.
class CommandFrameSocket {
public:
    CommandFrameSocket() = default;
    ~CommandFrameSocket();
    CommandFrameSocket(const CommandFrameSocket&) = delete;
    CommandFrameSocket& operator=(const CommandFrameSocket&) = delete;

    // Opens the connection; false when it is refused or not made within `timeoutMs`. The send and
    // receive time-outs start at `timeoutMs` too.
    [[nodiscard]] bool connectTo(const sockaddr_in& address, int timeoutMs);
    // The same for an IPv4 or IPv6 address of that length.
    [[nodiscard]] bool connectTo(const sockaddr* address, socklen_t length, int timeoutMs);
    // Time-out of each later send or receive call, in milliseconds (at least 1).
    void setTimeouts(int sendTimeoutMs, int receiveTimeoutMs);

    int fd() const { return fd_; }
    // Hands the descriptor over to the caller, who closes it; the object is left without one.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

private:
    int fd_ = -1;
};

// The IPv4 address of a dotted-decimal text (no name is resolved) and a TCP port; false when the text
// is no such address or the port is outside 1..65535.
[[nodiscard]] bool makeIpv4SocketAddress(const std::string& dotted, int port, sockaddr_in& out);

// A ServerUtil::receiveExactly target that appends the received bytes to the std::string `target`.
void appendReceivedToText(void* target, const char* data, int count);
