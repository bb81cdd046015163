#pragma once

#include <cstdint>
#include <string>

// The client of the command channel between the programs: one TCP connection per request, which sends
// the framed command, key and body (see CommandFrame.h), reads the one framed reply and closes. Any
// failure gives the empty reply, which callers treat as no answer. Nothing is logged here: the key is
// a secret and the callers know what the request was for.
//
// Holds no socket and no shared state: any number of threads may send through one object.
class SendCommandClient {
public:
    // Wait for connect, send and reply unless the caller names a longer one. Requests whose reply
    // comes only when a job ends ("StartSplit", "GetStreamInfo" to the transfer program) pass their own.
    static constexpr int kDefaultTimeoutMs = 10000;
    // A reply announcing more bytes than this is refused rather than buffered.
    static constexpr uint32_t kMaxReplyBytes = 16u * 1024 * 1024;

    // `host` is the peer's IPv4 address in dotted form (no name is resolved).
    SendCommandClient(const char* host, int port);
    virtual ~SendCommandClient() = default;

    // The same as sendWithKey without a key.
    std::string send(const char* command, const char* body, int timeoutMs = kDefaultTimeoutMs) const;
    // The reply body, or "" on any failure. The key frame is sent only when `key` is not empty and the
    // host is not "127.0.0.1". `timeoutMs` bounds the wait for the reply; connecting and sending wait
    // at most kDefaultTimeoutMs of it.
    std::string sendWithKey(const char* command, const char* body, const char* key,
                            int timeoutMs = kDefaultTimeoutMs) const;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

private:
    std::string host_;
    int port_;
};
