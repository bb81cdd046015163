/*
 * Opens a media job's connection to the transfer program, sending the job frames blocking, and
 * then sends through the connection's waiting-bytes buffer.
 */
#include "streams/TransferJobSocket.h"

#include "common/CommandFrame.h"
#include "common/ServerUtil.h"
#include "platform/Clock.h"

// Every failure returns a null connection, which closes the socket; sendFailed is set only once
// the connect has succeeded. The reader built with time 0 is replaced after the send.
TransferJobSocket::Opened TransferJobSocket::open(const std::string& ip, int port, const std::string& command,
                                                  const std::string& body, int ioTimeoutMs) {
    Opened opened;
    sockaddr_in address{};
    std::unique_ptr<TransferJobSocket> connection(new TransferJobSocket(ioTimeoutMs, 0));
    if (!makeIpv4SocketAddress(ip, port, address) || !connection->m_socket.connectTo(address, ioTimeoutMs)) return opened;
    std::string request;
    appendCommandFrame(request, command);
    appendCommandFrame(request, body);
    if (!ServerUtil::sendFully(connection->m_socket.fd(), request.data(), static_cast<int>(request.size()))) {
        opened.sendFailed = true;
        return opened;
    }
    // The peer's silence counts from here, as a blocking read started now would have counted it.
    connection->m_reader = MediaFrameSocketReader(ioTimeoutMs, platform::nowMs());
    opened.connection = std::move(connection);
    return opened;
}

// Queues the bytes behind any that still wait, then sends what the socket takes now.
PeerSend::Result TransferJobSocket::send(const std::vector<uint8_t>& bytes, int64_t nowMs) {
    m_send.add(bytes.data(), bytes.size(), nowMs);
    return m_send.send(m_socket.fd(), nowMs);
}
