/*
 * Runs a loopback peer for the command channel on one background thread. The constructor binds a
 * listening socket, records the port the system picked, and starts a loop that polls for a
 * connection, serves it to the end and closes it before accepting the next. serve() reads the
 * frames, records the request under the mutex so that requests() can copy the list from the test's
 * thread, then sends the handler's reply. stop() joins the thread before closing the socket, so
 * the loop never polls a closed descriptor.
 */
#include "tests/support/CommandChannelTestServer.h"

#include "common/CommandFrame.h"
#include "tests/support/LoopbackTcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A frame is a 4-byte length followed by that many bytes. This returns false on a short header, a
// length over the cap, or a short body.
bool readFrame(int fd, std::string& out) {
    const std::string header = readExactly(fd, 4);
    if (header.size() != 4) return false;
    const uint32_t length = decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header.data()));
    // The 16 MiB cap rejects a bad length before any body is read.
    if (length > 16u * 1024 * 1024) return false;
    // A zero length reads nothing and leaves an empty string.
    out = length == 0 ? std::string() : readExactly(fd, length);
    return out.size() == length;
}

std::string frame(const std::string& text) {
    std::string out;
    appendCommandFrame(out, text);
    return out;
}

}  // namespace

CommandChannelTestServer::CommandChannelTestServer(Handler handler, const char* address, bool expectKey)
    : handler_(std::move(handler)), expectKey_(expectKey) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    socklen_t length = sizeof(local);
    // When bind, listen or getsockname fails, port_ stays 0. The thread still starts. getsockname
    // is what recovers the system-picked port, because sin_port was left 0.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::listen(listenFd_, 16) == 0 && ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        port_ = ntohs(local.sin_port);
    }
    thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd entry{listenFd_, POLLIN, 0};
            // The 20 ms poll timeout bounds how long the loop takes to notice stopping_ when idle.
            if (::poll(&entry, 1, 20) != 1) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // serve runs inline, so a second client waits in the backlog of 16 until the current
            // one is closed.
            serve(fd);
            ::close(fd);
        }
    });
}

CommandChannelTestServer::~CommandChannelTestServer() { stop(); }

void CommandChannelTestServer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

std::vector<CommandChannelTestServer::Request> CommandChannelTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void CommandChannelTestServer::serve(int fd) {
    Request request;
    if (!readFrame(fd, request.command)) return;
    // Frames come in the order command, key, body. The key frame is read only when expectKey_ is
    // set.
    if (expectKey_ && !readFrame(fd, request.key)) return;
    if (!readFrame(fd, request.body)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before the handler runs, so it is listed even when the reply is
        // nullopt. The handler is called outside the lock, so it may call requests() itself.
        requests_.push_back(request);
    }
    const std::optional<std::string> reply = handler_(request);
    // On nullopt nothing is sent; the loop then closes the connection.
    if (reply) sendText(fd, frame(*reply));
}

}  // namespace testsupport
