#include "streams/TransferJobSocket.h"

#include "common/CommandFrame.h"
#include "common/ServerUtil.h"

#include <sys/socket.h>

std::shared_ptr<TransferJobSocket> TransferJobSocket::open(const std::string& ip, int port, const std::string& command,
                                                           const std::string& body, int ioTimeoutMs, bool& sendFailed) {
    sendFailed = false;
    sockaddr_in address{};
    auto connection = std::make_shared<TransferJobSocket>();
    if (!makeIpv4SocketAddress(ip, port, address) || !connection->socket_.connectTo(address, ioTimeoutMs)) return nullptr;
    std::string request;
    appendCommandFrame(request, command);
    appendCommandFrame(request, body);
    if (!connection->sendAll(request)) {
        sendFailed = true;
        return nullptr;
    }
    return connection;
}

bool TransferJobSocket::sendAll(const std::string& bytes) {
    return ServerUtil::sendFully(socket_.fd(), bytes.data(), static_cast<int>(bytes.size()));
}

bool TransferJobSocket::sendAll(const std::vector<uint8_t>& bytes) {
    return ServerUtil::sendFully(socket_.fd(), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

MediaFrameRead TransferJobSocket::readRecord(MediaFrameRecord& out) { return readMediaFrameRecord(socket_.fd(), out); }

void TransferJobSocket::shutDown() { ::shutdown(socket_.fd(), SHUT_RDWR); }
