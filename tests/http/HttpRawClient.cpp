#include "tests/http/HttpRawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

HttpRawClient::HttpRawClient(int port, int receiveLimitSeconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With SO_RCVTIMEO set, a recv that gets nothing for receiveLimitSeconds returns -1 with
    // EAGAIN, so every read loop below ends instead of hanging.
    timeval timeout{receiveLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HttpRawClient::~HttpRawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool HttpRawClient::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE. The
        // loop resends the rest after a partial send.
        const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Both an orderly close (0) and a time-out or error (-1) read as false.
bool HttpRawClient::receiveMore() { return receive() > 0; }

ssize_t HttpRawClient::receive() {
    char piece[65536];
    const ssize_t count = ::recv(fd_, piece, sizeof(piece), 0);
    if (count > 0) pending_.append(piece, static_cast<size_t>(count));
    return count;
}

HttpRawClient::Reply HttpRawClient::readReply() {
    Reply reply = readHeadReply();
    if (!reply.complete) return reply;
    // Reset so that a body cut short returns incomplete, while the header and status line stay
    // filled in.
    reply.complete = false;
    // With no Content-Length the empty field parses to 0, so the body is empty. For example, with
    // Content-Length 12 and 20 bytes pending, 12 become the body and 8 wait for the next reply.
    const size_t length = static_cast<size_t>(std::strtoull(reply.field("Content-Length").c_str(), nullptr, 10));
    while (pending_.size() < length) {
        if (!receiveMore()) return reply;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    reply.complete = true;
    return reply;
}

HttpRawClient::Reply HttpRawClient::readHeadReply() {
    Reply reply;
    size_t end;
    // A partial header stays in pending_ when the wait fails.
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveMore()) return reply;
    }
    reply.header = pending_.substr(0, end + 4);
    reply.statusLine = reply.header.substr(0, reply.header.find("\r\n"));
    pending_.erase(0, end + 4);
    reply.complete = true;
    return reply;
}

bool HttpRawClient::waitForClose(std::string* received) {
    ssize_t count;
    while ((count = receive()) > 0) {
    }
    // A time-out reads as EAGAIN; an orderly end or a reset is a close.
    const bool closed = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    // pending_ is copied, not cleared, including bytes never cut into replies.
    if (received != nullptr) *received = pending_;
    return closed;
}

bool HttpRawClient::waitForBytes(size_t count) {
    while (pending_.size() < count) {
        if (!receiveMore()) return false;
    }
    return true;
}

bool HttpRawClient::hasBytes() const {
    char byte;
    // MSG_PEEK with MSG_DONTWAIT looks for one byte without consuming it or blocking.
    return !pending_.empty() || ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

HttpRawClient::Reply HttpRawClient::get(const std::string& target) { return exchange(getRequest(target)); }

HttpRawClient::Reply HttpRawClient::exchange(const std::string& request) {
    if (!send(request)) return Reply();
    return readReply();
}

std::string HttpRawClient::Reply::field(const std::string& name) const {
    size_t start = header.find("\r\n");
    while (start != std::string::npos && start + 2 < header.size()) {
        start += 2;
        const size_t end = header.find("\r\n", start);
        const std::string line = header.substr(start, end - start);
        // The colon must follow the name directly, and the name matches in any case. For example,
        // "content-type" finds "Content-Type: Video/x-flv" and returns "Video/x-flv" after the
        // blanks are skipped.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            return line.substr(line.find_first_not_of(' ', name.size() + 1));
        }
        start = end;
    }
    return "";
}

std::string getRequest(const std::string& target, const std::string& extraLines) {
    // The final CRLF is the blank line that ends the header, so each extra line must bring its own
    // CRLF.
    return "GET " + target + " HTTP/1.1\r\nHost: media.test\r\n" + extraLines + "\r\n";
}

std::string postRequest(const std::string& target, const std::string& body, const std::string& extraLines) {
    return "POST " + target + " HTTP/1.1\r\nHost: media.test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraLines + "\r\n" + body;
}
