#pragma once

#include <optional>
#include <string>

#include "tests/support/ReceiveBefore.h"

namespace testsupport {

// A client of the admin port's framing for tests: one connection from a chosen local address (a test
// coming from 127.0.0.2 is a remote peer to the server, which then expects a key string; "::1" comes over
// IPv6), raw bytes out, framed replies in.
class AdminPortClient {
public:
    explicit AdminPortClient(int port, const char* sourceAddress = "127.0.0.1");
    ~AdminPortClient();
    AdminPortClient(const AdminPortClient&) = delete;
    AdminPortClient& operator=(const AdminPortClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes);
    // The next reply string; nullopt when the connection ends or nothing complete arrives in time.
    std::optional<std::string> reply(int timeoutMs = 30000);
    // Whether the server ends the connection within the time (by default as long as a reply may take on a
    // crowded machine) without sending one more byte.
    bool closedWithoutReply(int timeoutMs = kReplyWaitMs);

    // The bytes of a request: the command, the key string when there is one, the body.
    static std::string request(const std::string& command, const std::string& body,
                               const std::optional<std::string>& key = std::nullopt);

private:
    // Reads exactly `length` bytes before the deadline.
    std::optional<std::string> read(size_t length, long long deadlineMs);

    int fd_ = -1;
};

// One request on a connection of its own: the reply, or nullopt.
std::optional<std::string> adminRequest(int port, const std::string& command, const std::string& body = "",
                                        const char* sourceAddress = "127.0.0.1",
                                        const std::optional<std::string>& key = std::nullopt);

}  // namespace testsupport
