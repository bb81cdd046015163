#pragma once

#include <cstddef>
#include <string>

// The head of an HTTP response as HttpClient reads it from the bytes a server sends: the bytes are
// collected up to the empty line, then the status line, "Content-Length" and "Transfer-Encoding: chunked"
// are read; the bytes after the head begin the body. Apart from the socket, so that it reads the same
// bytes however they were received.
class HttpResponseHead {
public:
    // Takes the next received bytes; true once the empty line that ends the head has come.
    bool take(const char* bytes, size_t count);
    // The bytes collected so far, head and body start.
    size_t collectedBytes() const { return m_received.size(); }
    // Reads the complete head. False for a status line of fewer than three parts, with status 400.
    [[nodiscard]] bool parse();

    int status = 0;
    long contentLength = -1;  // -1 when the head has no "Content-Length:" line
    bool chunked = false;     // "Transfer-Encoding: chunked"
    std::string bodyStart;    // body bytes that arrived together with the head

private:
    std::string m_received;
    size_t m_headEnd = std::string::npos;
};
