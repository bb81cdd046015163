#include "common/SendCommandClient.h"

#include "common/CommandFrame.h"
#include "common/CommandFrameSocket.h"
#include "common/ServerUtil.h"

#include <algorithm>

namespace {

std::string textOf(const char* text) { return text == nullptr ? std::string() : std::string(text); }

}  // namespace

SendCommandClient::SendCommandClient(const char* host, int port) : host_(textOf(host)), port_(port) {}

std::string SendCommandClient::send(const char* command, const char* body, int timeoutMs) const {
    return sendWithKey(command, body, nullptr, timeoutMs);
}

std::string SendCommandClient::sendWithKey(const char* command, const char* body, const char* key,
                                           int timeoutMs) const {
    sockaddr_in address{};
    if (!makeIpv4SocketAddress(host_, port_, address)) return std::string();

    CommandFrameSocket socket;
    const int setupTimeoutMs = std::min(timeoutMs, kDefaultTimeoutMs);
    if (!socket.connectTo(address, setupTimeoutMs)) return std::string();

    const std::string request = buildCommandRequest(textOf(command), textOf(key), textOf(body), host_);
    if (!ServerUtil::sendFully(socket.fd(), request.data(), static_cast<int>(request.size()))) return std::string();

    socket.setTimeouts(setupTimeoutMs, timeoutMs);
    std::string header;
    if (!ServerUtil::receiveExactly(socket.fd(), kCommandFrameHeaderBytes, appendReceivedToText, &header))
        return std::string();
    const uint32_t length = decodeCommandFrameLength(reinterpret_cast<const unsigned char*>(header.data()));
    // A count with the top bit set is negative to the peers that write it as a signed integer: no reply.
    if (length == 0 || length > kMaxReplyBytes) return std::string();

    // The reply grows as its bytes arrive, so a count alone reserves nothing.
    std::string reply;
    if (!ServerUtil::receiveExactly(socket.fd(), static_cast<int>(length), appendReceivedToText, &reply))
        return std::string();
    return reply;
}
