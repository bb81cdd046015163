/*
 * Opens a new connection per request, then connects, sends and reads one length-prefixed reply,
 * returning "" at the first step that fails. Connecting and sending wait at most kDefaultTimeoutMs
 * each, while reading the reply may take the caller's whole timeoutMs.
 */
#include "common/SendCommandClient.h"

#include "common/CommandFrame.h"
#include "common/CommandFrameSocket.h"

#include <algorithm>

namespace {

// Null arguments become empty strings, so buildCommandRequest never gets a null pointer.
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
    // With timeoutMs 60000, connecting and sending each wait at most 10000 ms; with 3000, every
    // step waits 3000 ms.
    const int setupTimeoutMs = std::min(timeoutMs, kDefaultTimeoutMs);
    if (!socket.connectTo(address, setupTimeoutMs)) return std::string();

    const std::string request = buildCommandRequest(textOf(command), textOf(key), textOf(body), host_);
    socket.setDeadlineIn(setupTimeoutMs);
    if (!socket.sendAll(request.data(), request.size())) return std::string();

    socket.setDeadlineIn(timeoutMs);
    unsigned char header[kCommandFrameHeaderBytes];
    if (!socket.receiveExactly(reinterpret_cast<char*>(header), sizeof(header))) return std::string();
    const uint32_t length = decodeCommandFrameLength(header);
    // A count with the top bit set is negative to the peers that write it as a signed integer: no reply.
    if (length == 0 || length > kMaxReplyBytes) return std::string();

    // The buffer is sized only after the length check, so a peer cannot make it hold more than
    // kMaxReplyBytes.
    std::string reply(length, '\0');
    if (!socket.receiveExactly(&reply[0], reply.size())) return std::string();
    return reply;
}
