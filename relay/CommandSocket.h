#pragma once

#include <cstdint>
#include <string>

// A connected socket of the command port, owned by exactly one holder (the dispatcher, then the task
// that a command makes) and closed when that holder lets it go.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(int fd) : fd_(fd) {}
    ~UniqueSocket() { close(); }
    UniqueSocket(UniqueSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueSocket& operator=(UniqueSocket&& other) noexcept;
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// The largest frames the command port takes: a command name, and the data of a job.
constexpr uint32_t kMaxCommandFrameBytes = 256;
constexpr uint32_t kMaxDataFrameBytes = 16u * 1024 * 1024;

// Receives one framed string (a 32-bit big-endian byte count, then the bytes) into `out`. A count of 0
// gives "" and true. A count above `maxBytes` (the top bit included), a failed receive, the peer closing
// or the socket's receive time-out close the socket and give "" and false.
[[nodiscard]] bool recvFramedString(UniqueSocket& socket, uint32_t maxBytes, std::string& out);

// Sends `text` as one framed string; false when a send fails (the socket stays open).
[[nodiscard]] bool sendFramedString(const UniqueSocket& socket, const std::string& text);
