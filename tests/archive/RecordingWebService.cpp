/*
 * Runs an HTTP listener on loopback whose background thread takes one connection at a time: it
 * reads the header, asks the handler for an answer, reads as much body as that answer wants,
 * records the request and then replies or just closes. The constructor binds with port 0 so the
 * kernel picks a free port, learns it back through getsockname, and only then starts the thread
 * that url relies on. Recorded requests are shared between the server thread and the test thread
 * under mutex_. The destructor sets stopping_ and joins, which the loop notices within one 50 ms
 * poll timeout.
 */
#include "tests/archive/RecordingWebService.h"

#include "tests/support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace archivetest {

// Matches "name:" case-sensitively at the start of a line; the first match wins and everything
// after the colon is returned, leading space included. For example, "Content-Length: 12" gives "
// 12". A line shorter than the prefix compares unequal.
std::string RecordingWebService::Request::line(const std::string& name) const {
    for (const std::string& text : lines) {
        if (text.compare(0, name.size() + 1, name + ":") == 0) return text.substr(name.size() + 1);
    }
    return "";
}

RecordingWebService::RecordingWebService(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialization leaves sin_port at 0, which makes bind choose an ephemeral port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listenFd_, 8);
    socklen_t length = sizeof(address);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Polling with a 50 ms timeout instead of blocking in accept lets the loop recheck stopping_
    // regularly, so the destructor's join does not hang.
    thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd ready{listenFd_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // serve runs on this thread, so a slow handler or a body read that waits delays every
            // later client and the destructor.
            serve(fd);
            ::close(fd);
        }
    });
}

RecordingWebService::~RecordingWebService() {
    // The flag is set before the join, and the listening socket is closed only after the thread
    // can no longer poll or accept on it.
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::string RecordingWebService::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the lock, so the caller can iterate while the server thread keeps
// appending.
std::vector<RecordingWebService::Request> RecordingWebService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void RecordingWebService::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// For the body "ab", this gives "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab".
std::string RecordingWebService::okReply(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void RecordingWebService::serve(int fd) {
    Request request;
    // readUntil may return bytes past the blank line. Those are the start of the body and are
    // kept. If the terminator never arrives, nothing is recorded and no reply is sent.
    std::string received = testsupport::readUntil(fd, "\r\n\r\n");
    const size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return;
    request.header = received.substr(0, end + 4);
    std::string body = received.substr(end + 4);
    // Lines end in "\r\n", except the "para" line, which ends in "\n" alone.
    size_t start = 0;
    // Splits only the part before the blank line. For "POST / HTTP/1.0\r\nX: 1\r\n\r\n", end is
    // 21: the first piece stops at '\n' (16) and loses its '\r', and the second would stop at 22,
    // is clamped to 21, and becomes "X: 1".
    while (start < end) {
        size_t stop = received.find('\n', start);
        if (stop == std::string::npos || stop > end) stop = end;
        std::string text = received.substr(start, stop - start);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        request.lines.push_back(text);
        start = stop + 1;
    }
    // The handler sees the header lines only; request.body is still empty here.
    const Answer answer = handler_(request);
    // A missing or non-numeric Content-Length reads as 0.
    const long long announced = std::atoll(request.line("Content-Length").c_str());
    // An explicit readBody overrides the announced length. For example, with 100 announced,
    // readBody 10 and 4 bytes already received, 6 more are read.
    const long long wanted = answer.readBody < 0 ? announced : answer.readBody;
    // Bytes already received beyond wanted are not dropped; the recorded body keeps them.
    if (static_cast<long long>(body.size()) < wanted) {
        body += testsupport::readExactly(fd, static_cast<size_t>(wanted - static_cast<long long>(body.size())));
    }
    request.body = body;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    // With closeWithoutReply, nothing is sent and the loop closes the connection.
    if (!answer.closeWithoutReply) testsupport::sendText(fd, answer.reply);
}

}  // namespace archivetest
