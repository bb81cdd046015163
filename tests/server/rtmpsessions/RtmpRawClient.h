#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netlib/IoBuffer.h"
#include "rtmp/Packet.h"
#include "rtmp/RtmpContext.h"

// An RTMP client for tests, written byte by byte on a blocking loopback socket: the plain handshake,
// commands in AMF0 chunked at 128 bytes, and the server's replies decoded with the server's own chunk
// decoder. It can also misbehave: send anything, or stop reading.
class RtmpRawClient {
public:
    using Bytes = std::vector<uint8_t>;

    // receiveBuffer > 0 shrinks the socket's receive buffer before connecting, sendBuffer > 0 its send
    // buffer.
    explicit RtmpRawClient(int port, int receiveBuffer = 0, int sendBuffer = 0);
    ~RtmpRawClient();
    RtmpRawClient(const RtmpRawClient&) = delete;
    RtmpRawClient& operator=(const RtmpRawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // C0 and C1, then S0, S1 and S2 read, then C2.
    bool handshake();
    void sendRaw(const Bytes& bytes);
    // Sends what the socket takes now, without waiting for room; the count of bytes that went.
    size_t sendWithoutWaiting(const Bytes& bytes);
    // From cork() until flush(), what the client sends is kept and then goes out in one write, so that
    // the server reads it all at once (several commands in one receive).
    void cork() { corked_ = true; }
    void flush();
    // One message on a chunk stream, cut into chunks of the chunk size (128 until setChunkSize).
    void sendMessage(int channel, uint8_t type, uint32_t streamId, const Bytes& body, uint32_t time = 0);
    // Tells the server the new size of the chunks this client sends, and sends them so from then on.
    void setChunkSize(uint32_t size);

    // AMF0 pieces for command bodies.
    static Bytes amfString(const std::string& text);
    static Bytes amfNumber(double number);
    static Bytes amfBoolean(bool value);
    static Bytes amfNull();
    // An object of string members (a member whose value starts with '#' is written as that number).
    static Bytes amfObject(const std::vector<std::pair<std::string, std::string>>& members);
    static Bytes join(std::initializer_list<Bytes> parts);

    // Sends "connect" with app and, for a player, "videoCodecs"; transaction id 1.
    void connectApp(const std::string& app, bool player);
    void command(int channel, uint32_t streamId, const std::string& name, double transactionId,
                 std::initializer_list<Bytes> arguments = {});

    // The next message from the server, or null when none arrives within the time.
    std::unique_ptr<Packet> nextPacket(int timeoutMs);
    // The next command or reply (type 20) whose name is one of "_result", "_error", "onStatus", "close"
    // (or any name when `name` is empty); other messages are collected in `skipped`.
    std::unique_ptr<Packet> nextCommand(int timeoutMs);
    // Reads and drops everything until the server closes the connection; false when it stays open.
    bool waitForClose(int timeoutMs);

    std::vector<std::unique_ptr<Packet>> skipped;

private:
    bool readExactly(uint8_t* target, size_t length, int timeoutMs);

    int fd_ = -1;
    size_t chunkSize_ = 128;
    bool corked_ = false;
    Bytes corkedBytes_;
    std::unique_ptr<RtmpContext> context_;
    IoBuffer pending_;
    std::vector<std::unique_ptr<Packet>> decoded_;
};

// The method name and, for replies, the transaction id of a decoded command packet.
std::string commandName(Packet* packet);
