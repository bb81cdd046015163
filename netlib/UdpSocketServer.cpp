#include "netlib/UdpSocketServer.h"

#include "netlib/IoBuffer.h"
#include "netlib/NetLog.h"
#include "netlib/UDPIoHandler.h"
#include "common/ThreadName.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

void UDPIoHandler::send(IoBuffer* datagram, const sockaddr* to) {
    if (server_ != nullptr) {
        server_->sendTo(datagram, to);
    } else {
        delete datagram;
    }
}

UdpSocketServer::~UdpSocketServer() { stop(); }

void UdpSocketServer::setHandler(UDPIoHandler* handler) {
    handler_ = handler;
    if (handler != nullptr) handler->server_ = this;
}

bool UdpSocketServer::bind(int port) {
    stop();
    port_ = port;
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (socket_ < 0 || port < 0 || port > 65535 ||
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        errorText_ = "error when bind port";
        stop();
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        errorText_ = "error when bind port";
        stop();
        return false;
    }
    receiver_.start([this] { receiveLoop(); });
    nameThread(receiver_.thread(), "udp-receiver");
    return true;
}

void UdpSocketServer::stop() {
    wakeReceiver();
    receiver_.join();
    closeSockets();
}

bool UdpSocketServer::stopBy(std::chrono::steady_clock::time_point deadline) {
    wakeReceiver();
    // A receiver still in its handler keeps the socket it reads; both end with the process.
    if (!receiver_.joinBy(deadline)) return false;
    closeSockets();
    return true;
}

void UdpSocketServer::wakeReceiver() {
    if (!receiver_.joinable()) return;
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof(one)) < 0) {
        // An eventfd write fails only when its counter is full, which already wakes the thread.
    }
}

void UdpSocketServer::closeSockets() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (socket_ >= 0) ::close(socket_);
    wakeFd_ = -1;
    socket_ = -1;
}

void UdpSocketServer::sendTo(IoBuffer* datagram, const sockaddr* to) {
    netLogInfo("send data");
    if (datagram != nullptr && to != nullptr && socket_ >= 0) {
        ::sendto(socket_, datagram->array(), static_cast<size_t>(datagram->limit()), MSG_NOSIGNAL, to,
                 sizeof(sockaddr_in));
    }
    delete datagram;
}

void UdpSocketServer::receiveLoop() {
    pollfd waits[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    unsigned char data[kMaxDatagramBytes];
    for (;;) {
        waits[0].revents = 0;
        waits[1].revents = 0;
        if (::poll(waits, 2, -1) < 0) {
            // Interrupted, or short of kernel memory for a moment: wait again rather than stop receiving.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (waits[1].revents != 0) break;
        if (waits[0].revents == 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // MSG_TRUNC gives the datagram's real length, so that one longer than the area is noticed.
        const ssize_t count = ::recvfrom(socket_, data, sizeof(data), MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            const int error = errno;
            char address[INET_ADDRSTRLEN] = "0.0.0.0";
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
            netLog(2, "receiving a datagram on UDP port %d (from %s) failed: %s", port_, address, std::strerror(error));
        }
        // Failed, empty and oversized datagrams are skipped; the next receive is made all the same.
        if (count <= 0 || count > kMaxDatagramBytes || handler_ == nullptr) continue;
        // An exception from the handler (or the allocation) skips this datagram only.
        try {
            auto* datagram = new IoBuffer(kMaxDatagramBytes);
            datagram->putBytes(data, static_cast<int>(count));
            handler_->messageReceived(datagram, reinterpret_cast<const sockaddr*>(&from));
        } catch (...) {
            char address[INET_ADDRSTRLEN] = "0.0.0.0";
            ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
            netLog(3, "a datagram from %s on port %d was dropped: %s", address, port_, currentExceptionText());
        }
    }
}
