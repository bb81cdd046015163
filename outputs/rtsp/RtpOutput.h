#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

class IoBuffer;
class IoSession;

// Where the RTP and RTCP packets of the two tracks go. Used by the one thread that delivers the stream.
class RtpOutput {
public:
    enum TrackKind { kVideo = 0, kAudio = 1 };
    virtual ~RtpOutput() = default;
    // The packets of one media message are sent between these two calls, so that an output can gather
    // them; `payloadBytes`, the message's payload, sizes the gathering. Packets sent outside such a
    // pair go out on their own.
    virtual void beginMessage(int payloadBytes) { (void)payloadBytes; }
    virtual void endMessage() {}
    virtual void sendRtp(TrackKind track, const uint8_t* packet, int length) = 0;
    virtual void sendRtcp(TrackKind track, const uint8_t* packet, int length) = 0;
};

// Interleaved in the RTSP connection: "$", the track's channel, a 16-bit length, the packet; RTCP on
// the channel after the track's. The frames of one media message are gathered into one queued buffer:
// the session's queue then counts one buffer per message, as it does for the other players, and a
// group of pictures of a high-rate camera (thousands of packets) fits its limit of 2000 buffers as it
// fits the catch-up cache's. Live media, so the buffers may wait for the port's write merging (the
// connection's replies do not). The session's send-queue limits cut a client that stops reading.
class InterleavedRtpOutput : public RtpOutput {
public:
    // The session is not owned and outlives the output; a channel of -1 means the track is not sent.
    InterleavedRtpOutput(IoSession* session, int videoChannel, int audioChannel);
    ~InterleavedRtpOutput() override;
    InterleavedRtpOutput(const InterleavedRtpOutput&) = delete;
    InterleavedRtpOutput& operator=(const InterleavedRtpOutput&) = delete;

    void beginMessage(int payloadBytes) override;
    void endMessage() override;
    void sendRtp(TrackKind track, const uint8_t* packet, int length) override;
    void sendRtcp(TrackKind track, const uint8_t* packet, int length) override;

private:
    void sendFrame(int channel, const uint8_t* packet, int length);

    IoSession* const m_session;
    const int m_channels[2];
    // The frames of the message being sent (null between messages).
    std::unique_ptr<IoBuffer> m_gathered;
};

// Plain UDP to the receiver's ports: RTP to a track's port, RTCP to its second port (none when 0), over
// IPv4 or IPv6 as the receiver's address is. The sockets, of the receiver's family, are opened on first
// use and connected, so each packet is one send; send errors lose the packet.
class UdpRtpOutput : public RtpOutput {
public:
    struct Ports {
        int rtp = 0;   // 0: the track is not sent
        int rtcp = 0;  // 0: no RTCP
    };
    // `receiver`: the receiver's address; its port is not used. One that canSendTo refuses sends nothing.
    UdpRtpOutput(const sockaddr_storage& receiver, Ports video, Ports audio);
    ~UdpRtpOutput() override;
    UdpRtpOutput(const UdpRtpOutput&) = delete;
    UdpRtpOutput& operator=(const UdpRtpOutput&) = delete;

    // Whether packets can go to that address: an IPv4 or IPv6 one.
    static bool canSendTo(const sockaddr_storage& receiver);
    // The address written as numeric IPv4 or IPv6 text; of no family (AF_UNSPEC) for any other text.
    static sockaddr_storage numericAddress(const std::string& text);

    void sendRtp(TrackKind track, const uint8_t* packet, int length) override;
    void sendRtcp(TrackKind track, const uint8_t* packet, int length) override;

private:
    void sendTo(int& socket, int port, const uint8_t* packet, int length);

    const sockaddr_storage m_receiver;
    const Ports m_ports[2];
    int m_rtpSockets[2] = {-1, -1};
    int m_rtcpSockets[2] = {-1, -1};
};
