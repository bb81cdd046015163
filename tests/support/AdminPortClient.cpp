/*
 * Opens one TCP connection to the admin port on loopback from a chosen local address, writes raw
 * request bytes and reads length-prefixed replies. The constructor binds and connects; when either
 * fails, fd_ is -1, so send does nothing, reply gives nullopt and closedWithoutReply gives false.
 * reply reads a 4-byte header, decodes the body length from it with decodeCommandFrameLength, then
 * reads that many bytes, both reads under one deadline. request builds the frames with
 * appendCommandFrame, and adminRequest joins all of this for a single request.
 */
#include "tests/support/AdminPortClient.h"

#include "common/CommandFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace testsupport {

namespace {

// Steady clock, so a change of the wall clock cannot move a deadline.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AdminPortClient::AdminPortClient(int port, const char* sourceAddress) {
    // An IPv6 source ("::1") reaches the port's IPv6 listener at ::1.
    const bool ipv6 = std::strchr(sourceAddress, ':') != nullptr;
    // Zeroed storage that fits either family; the local port stays 0, so the kernel picks a free
    // one.
    sockaddr_storage local{};
    sockaddr_storage server{};
    socklen_t length = 0;
    if (ipv6) {
        auto& from = reinterpret_cast<sockaddr_in6&>(local);
        auto& to = reinterpret_cast<sockaddr_in6&>(server);
        from.sin6_family = to.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, sourceAddress, &from.sin6_addr);
        // Only the source address varies; the server is always the loopback of the same family.
        to.sin6_addr = in6addr_loopback;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto& from = reinterpret_cast<sockaddr_in&>(local);
        auto& to = reinterpret_cast<sockaddr_in&>(server);
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress, &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
    }
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding before connect fixes the source address the server sees.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

AdminPortClient::~AdminPortClient() {
    if (fd_ >= 0) ::close(fd_);
}

void AdminPortClient::send(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE and ending the test process; the first failure stops sending, and the rest of
        // the bytes are dropped.
        const ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return;
        sent += static_cast<size_t>(count);
    }
}

std::optional<std::string> AdminPortClient::read(size_t length, long long deadlineMs) {
    std::string bytes;
    while (bytes.size() < length) {
        // Each pass recomputes what is left of the one deadline; a timeout, a poll error or a
        // spent deadline gives nullopt.
        const long long left = deadlineMs - nowMs();
        pollfd entry{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) return std::nullopt;
        char piece[65536];
        // Never more than is still missing, so bytes of a following frame stay in the socket. For
        // a length of 100000, the first recv asks for 65536 and the next for at most 34464.
        const size_t wanted = length - bytes.size() < sizeof(piece) ? length - bytes.size() : sizeof(piece);
        const ssize_t count = ::recv(fd_, piece, wanted, 0);
        // 0 means the server closed before the frame was complete.
        if (count <= 0) return std::nullopt;
        bytes.append(piece, static_cast<size_t>(count));
    }
    return bytes;
}

std::optional<std::string> AdminPortClient::reply(int timeoutMs) {
    if (fd_ < 0) return std::nullopt;
    // One deadline covers header and body, so the whole reply must arrive within timeoutMs.
    const long long deadline = nowMs() + timeoutMs;
    const std::optional<std::string> header = read(4, deadline);
    if (!header) return std::nullopt;
    return read(decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header->data())), deadline);
}

bool AdminPortClient::closedWithoutReply(int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    // A timeout or a poll error counts as not closed.
    if (::poll(&entry, 1, timeoutMs) != 1) return false;
    char byte;
    // An orderly close (0) or an error such as a reset counts as closed; a byte that does arrive
    // is consumed and gives false.
    return ::recv(fd_, &byte, 1, 0) <= 0;
}

std::string AdminPortClient::request(const std::string& command, const std::string& body,
                                     const std::optional<std::string>& key) {
    std::string bytes;
    appendCommandFrame(bytes, command);
    if (key) appendCommandFrame(bytes, *key);
    appendCommandFrame(bytes, body);
    return bytes;
}

std::optional<std::string> adminRequest(int port, const std::string& command, const std::string& body,
                                        const char* sourceAddress, const std::optional<std::string>& key) {
    // The connection closes when the client goes out of scope at return.
    AdminPortClient client(port, sourceAddress);
    client.send(AdminPortClient::request(command, body, key));
    return client.reply();
}

}  // namespace testsupport
