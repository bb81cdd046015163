/*
 * A raw RTMP client for tests over a loopback TCP socket: it sends hand-built chunks and AMF0
 * command bodies, and decodes what the server sends with the server's own decoder. Every outgoing
 * byte passes through sendRaw, which either blocks until all of it is sent or, while corked_,
 * appends it to corkedBytes_ until flush sends it in one go. sendMessage splits bodies by
 * chunkSize_, which setChunkSize changes only after announcing it. Incoming bytes collect in
 * pending_, are decoded through context_ into decoded_, and nextPacket hands them out in order;
 * nextCommand sets non-command packets aside in skipped.
 */
#include "tests/server/rtmpsessions/RtmpRawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "rtmp/InvokeMessage.h"
#include "rtmp/RtmpProtocolDecoder.h"

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RtmpRawClient::RtmpRawClient(int port, int receiveBuffer, int sendBuffer) : context_(new RtmpContext()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure fd_ stays negative, the context keeps its defaults, and every later send or read
    // returns at once.
    if (fd_ < 0) return;
    // Sizes of zero or below leave the system's defaults; they are set before connect so that they
    // apply from the first byte.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (sendBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Also reached after a failed connect, where fd_ is -1 and nothing is ever read.
    context_->state = RtmpContext::kConnected;
    context_->mode = RtmpContext::kClientMode;
}

RtmpRawClient::~RtmpRawClient() {
    if (fd_ >= 0) ::close(fd_);
}

void RtmpRawClient::flush() {
    corked_ = false;
    // Moving the bytes out first lets sendRaw, with corked_ now false, send them instead of
    // appending them back; clear leaves the moved-from vector empty.
    Bytes bytes = std::move(corkedBytes_);
    corkedBytes_.clear();
    sendRaw(bytes);
}

void RtmpRawClient::sendRaw(const Bytes& bytes) {
    if (corked_) {
        corkedBytes_.insert(corkedBytes_.end(), bytes.begin(), bytes.end());
        return;
    }
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A send error or a closed peer stops silently and leaves the rest unsent, so callers see
        // the failure only on a later read.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Sends only what the socket buffer takes now and returns that count: with a full buffer it
// returns 0 instead of blocking.
size_t RtmpRawClient::sendWithoutWaiting(const Bytes& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    return sent;
}

bool RtmpRawClient::readExactly(uint8_t* target, size_t length, int timeoutMs) {
    // One deadline covers the whole read; each poll waits only for what is left, so many small
    // pieces cannot stretch it past timeoutMs.
    const int64_t deadline = nowMs() + timeoutMs;
    size_t got = 0;
    while (got < length) {
        pollfd ready{fd_, POLLIN, 0};
        int wait = static_cast<int>(deadline - nowMs());
        if (wait <= 0 || ::poll(&ready, 1, wait) <= 0) return false;
        ssize_t n = ::recv(fd_, target + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool RtmpRawClient::handshake() {
    Bytes c0c1(1 + 1536, 0);
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(i * 7);
    sendRaw(c0c1);
    // The reply is S0 (1 byte), S1 (1536) and S2 (1536), 3073 in all; S1 is echoed back as C2.
    Bytes reply(3073);
    if (!readExactly(reply.data(), reply.size(), 30000)) return false;
    sendRaw(Bytes(reply.begin() + 1, reply.begin() + 1 + 1536));
    // C2 is sent whatever the version; true only when the server's version byte is 3.
    return reply[0] == 3;
}

void RtmpRawClient::sendMessage(int channel, uint8_t type, uint32_t streamId, const Bytes& body, uint32_t time) {
    // A format-0 header: the chunk stream id in one byte (so channel must be below 64), a 3-byte
    // time, a 3-byte length, the type, and the stream id little-endian.
    Bytes out{static_cast<uint8_t>(channel), static_cast<uint8_t>(time >> 16), static_cast<uint8_t>(time >> 8),
              static_cast<uint8_t>(time),
              static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
              static_cast<uint8_t>(body.size()), type,
              static_cast<uint8_t>(streamId), static_cast<uint8_t>(streamId >> 8), static_cast<uint8_t>(streamId >> 16),
              static_cast<uint8_t>(streamId >> 24)};
    // Every chunk after the first adds one format-3 byte: a 300-byte body with chunks of 128 is
    // sent as 128, 1+128, 1+44.
    out.reserve(out.size() + body.size() + body.size() / chunkSize_ + 1);
    for (size_t at = 0; at < body.size(); at += chunkSize_) {
        if (at > 0) out.push_back(static_cast<uint8_t>(0xC0 | channel));
        size_t end = std::min(body.size(), at + chunkSize_);
        out.insert(out.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(end));
    }
    sendRaw(out);
}

void RtmpRawClient::setChunkSize(uint32_t size) {
    sendMessage(2, 1, 0,
                {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                 static_cast<uint8_t>(size)});
    // Updated only after sending, so the set-chunk-size message itself is split by the old size.
    chunkSize_ = size;
}

RtmpRawClient::Bytes RtmpRawClient::amfString(const std::string& text) {
    Bytes bytes{2, static_cast<uint8_t>(text.size() >> 8), static_cast<uint8_t>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

RtmpRawClient::Bytes RtmpRawClient::amfNumber(double number) {
    uint64_t bits;
    std::memcpy(&bits, &number, sizeof(bits));
    Bytes bytes{0};
    // AMF0 number: marker 0, then the double's bits big-endian.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
    return bytes;
}

RtmpRawClient::Bytes RtmpRawClient::amfBoolean(bool value) { return {1, static_cast<uint8_t>(value ? 1 : 0)}; }

RtmpRawClient::Bytes RtmpRawClient::amfNull() { return {5}; }

RtmpRawClient::Bytes RtmpRawClient::amfObject(const std::vector<std::pair<std::string, std::string>>& members) {
    Bytes bytes{3};
    for (const auto& member : members) {
        bytes.push_back(static_cast<uint8_t>(member.first.size() >> 8));
        bytes.push_back(static_cast<uint8_t>(member.first.size()));
        bytes.insert(bytes.end(), member.first.begin(), member.first.end());
        // A value starting with '#' is sent as a number ("#252" becomes 252.0); any other value,
        // the empty one included, as a string.
        Bytes value = !member.second.empty() && member.second[0] == '#' ? amfNumber(std::stod(member.second.substr(1)))
                                                                         : amfString(member.second);
        bytes.insert(bytes.end(), value.begin(), value.end());
    }
    // An empty name followed by the end marker 9 closes the object.
    bytes.insert(bytes.end(), {0, 0, 9});
    return bytes;
}

RtmpRawClient::Bytes RtmpRawClient::join(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

void RtmpRawClient::connectApp(const std::string& app, bool player) {
    std::vector<std::pair<std::string, std::string>> members{{"app", app}, {"tcUrl", "rtmp://127.0.0.1/" + app}};
    if (player) members.push_back({"videoCodecs", "#252"});
    sendMessage(3, 20, 0, join({amfString("connect"), amfNumber(1), amfObject(members)}));
}

void RtmpRawClient::command(int channel, uint32_t streamId, const std::string& name, double transactionId,
                            std::initializer_list<Bytes> arguments) {
    // Every command body is its name, the transaction id and a null command object, followed by
    // the arguments in the given order.
    Bytes body = join({amfString(name), amfNumber(transactionId), amfNull()});
    for (const Bytes& argument : arguments) body.insert(body.end(), argument.begin(), argument.end());
    sendMessage(channel, 20, streamId, body);
}

std::unique_ptr<Packet> RtmpRawClient::nextPacket(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    while (decoded_.empty()) {
        pollfd ready{fd_, POLLIN, 0};
        int wait = static_cast<int>(deadline - nowMs());
        if (fd_ < 0 || wait <= 0 || ::poll(&ready, 1, wait) <= 0) return nullptr;
        // Large reads, so that a message of megabytes is not moved to the buffer's front a thousand times.
        std::vector<uint8_t> bytes(1 << 20);
        ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
        if (n <= 0) return nullptr;
        pending_.putBytes(bytes.data(), static_cast<int>(n));
        pending_.compact();
        std::vector<BaseObject*> objects;
        // A decode failure returns nullptr, just as a timeout or a closed socket does.
        if (!RtmpProtocolDecoder::decodeBuffer(context_.get(), &pending_, objects)) return nullptr;
        // decoded_ takes ownership of each decoded object as a Packet.
        for (BaseObject* object : objects) decoded_.emplace_back(static_cast<Packet*>(object));
    }
    std::unique_ptr<Packet> first = std::move(decoded_.front());
    // Erasing from the front keeps the packets in arrival order.
    decoded_.erase(decoded_.begin());
    return first;
}

std::unique_ptr<Packet> RtmpRawClient::nextCommand(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // Each call gets what is left of one deadline; once it has passed, only packets already
        // decoded are still returned.
        std::unique_ptr<Packet> packet = nextPacket(static_cast<int>(deadline - nowMs()));
        if (!packet) return nullptr;
        // Type 20 is an AMF0 command; anything else is kept in skipped instead of being dropped.
        if (packet->getHeader()->dataType == 20) return packet;
        skipped.push_back(std::move(packet));
    }
}

bool RtmpRawClient::waitForClose(int timeoutMs) {
    const int64_t deadline = nowMs() + timeoutMs;
    // Drains whatever the server still sends; false only if the deadline passes while the socket
    // stays open.
    while (fd_ >= 0) {
        pollfd ready{fd_, POLLIN, 0};
        int wait = static_cast<int>(deadline - nowMs());
        if (wait <= 0 || ::poll(&ready, 1, wait) <= 0) return false;
        uint8_t bytes[65536];
        // A recv result of zero or below counts as closed, so an error such as a reset does too.
        if (::recv(fd_, bytes, sizeof(bytes), 0) <= 0) return true;
    }
    return true;
}

std::string commandName(Packet* packet) {
    if (packet == nullptr || packet->getMessage() == nullptr) return "";
    auto* invoke = dynamic_cast<InvokeMessage*>(packet->getMessage());
    // Empty for no packet, no message, or a message that is not an InvokeMessage.
    return invoke ? invoke->getCall()->getServiceMethodName() : "";
}
