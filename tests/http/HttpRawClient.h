#pragma once

#include <sys/types.h>

#include <string>

// A blocking HTTP client over one loopback TCP connection for tests that need control over the bytes:
// pipelined requests, endless headers, several requests on one connection. Receives time out after
// 30 s by default (long enough for a loaded machine) so that a missing reply fails the test instead of
// hanging it; a test that tells a prompt close from the idle sweep's (30 s and more) gives a shorter limit.
class HttpRawClient {
public:
    struct Reply {
        bool complete = false;  // a whole header and the body its Content-Length announces
        std::string statusLine;  // "HTTP/1.1 200 OK"
        std::string header;      // the whole header, up to and including the blank line
        std::string body;
        std::string field(const std::string& name) const;  // "" when absent
    };

    explicit HttpRawClient(int port, int receiveLimitSeconds = 30);
    ~HttpRawClient();
    HttpRawClient(const HttpRawClient&) = delete;
    HttpRawClient& operator=(const HttpRawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False when the server has cut the connection.
    bool send(const std::string& bytes);
    Reply readReply();
    // The reply to a HEAD request: its header alone (complete once the header has come), whatever its
    // Content-Length says.
    Reply readHeadReply();
    // Whether the server closes the connection within the time-out, reading and returning what came.
    bool waitForClose(std::string* received = nullptr);
    // Receives until at least `count` bytes have come (kept for the next readReply); false when the
    // stream ends or times out first.
    bool waitForBytes(size_t count);
    // Whether bytes have come that no read has taken yet, without waiting.
    bool hasBytes() const;
    // One GET on this connection with the Host header a test server accepts.
    Reply get(const std::string& target);
    // Sends the request bytes and reads the reply (an empty Reply when the send fails).
    Reply exchange(const std::string& request);

private:
    // Reads more bytes into the pending ones; false at the end of the stream or a time-out.
    bool receiveMore();
    // One receive: the byte count, 0 at the end of the stream, -1 with errno on a failure or time-out.
    ssize_t receive();

    int fd_ = -1;
    std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host header and the extra header lines given (each ending in "\r\n").
std::string getRequest(const std::string& target, const std::string& extraLines = "");
// "POST <target> HTTP/1.1" with a Host header, the body's Content-Length and the extra header lines.
std::string postRequest(const std::string& target, const std::string& body, const std::string& extraLines = "");
