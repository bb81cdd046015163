/*
 * Delivers the RTP and RTCP packets of a stream's two tracks in one of two ways: as interleaved
 * frames queued on the RTSP session, or as UDP datagrams to the receiver. The interleaved output
 * gathers every frame sent between beginMessage and endMessage into one buffer sized from the
 * message's payload. A frame sent while no message is open is queued on its own. The UDP output
 * opens and connects one socket per track and kind on its first packet, keeps it in the arrays the
 * destructor closes, and sends with MSG_DONTWAIT so the delivering thread never blocks.
 */
#include "outputs/rtsp/RtpOutput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"
#include "outputs/rtsp/RtpPacketizer.h"

namespace {

// What an interleaved frame adds to its RTP payload: "$", channel, length, and the RTP header with an
// FU-A indicator and header.
constexpr int kFrameOverheadBytes = 4 + RtpPacketizer::kHeaderBytes + 2;
// Room for what a message's packets carry besides its payload and its fragments' headers: the parameter
// sets before a key frame, a sender report, the headers of a few more NAL units. A message that needs
// more grows its buffer.
constexpr int kMessageExtraBytes = 256;

}  // namespace

InterleavedRtpOutput::InterleavedRtpOutput(IoSession* session, int videoChannel, int audioChannel)
    : m_session(session), m_channels{videoChannel, audioChannel} {}

InterleavedRtpOutput::~InterleavedRtpOutput() = default;

void InterleavedRtpOutput::beginMessage(int payloadBytes) {
    // The packet count is estimated as one more than the whole fragments. For 3000 payload bytes
    // that gives 3000 / 1400 + 1 = 3 packets and 3000 + 3 * 18 + 256 = 3310 bytes. The sum is done
    // in 64 bits and capped at the int range, so a huge payload cannot overflow the size.
    const int64_t packets = payloadBytes / RtpPacketizer::kNalPayloadBytes + 1;
    const int64_t bytes = int64_t{payloadBytes} + packets * kFrameOverheadBytes + kMessageExtraBytes;
    m_gathered = std::make_unique<IoBuffer>(static_cast<int>(std::min<int64_t>(bytes, std::numeric_limits<int>::max())));
}

void InterleavedRtpOutput::endMessage() {
    // Moving the buffer out leaves m_gathered null, so later packets go out one by one until the
    // next beginMessage. A message that produced no frame (limit 0) is freed here rather than
    // queued; a queued buffer belongs to the session after release.
    std::unique_ptr<IoBuffer> gathered = std::move(m_gathered);
    if (gathered && gathered->limit() > 0) m_session->enqueueWrite(gathered.release(), SendTiming::kMerged);
}

void InterleavedRtpOutput::sendRtp(TrackKind track, const uint8_t* packet, int length) {
    sendFrame(m_channels[track], packet, length);
}

void InterleavedRtpOutput::sendRtcp(TrackKind track, const uint8_t* packet, int length) {
    if (m_channels[track] >= 0) sendFrame(m_channels[track] + 1, packet, length);
}

void InterleavedRtpOutput::sendFrame(int channel, const uint8_t* packet, int length) {
    // The channel must fit the frame's one byte and the length its 16 bits; anything else is
    // dropped silently, including the -1 of a track not sent. A 1414-byte packet on channel 0 gets
    // the head '$', 0, 0x05, 0x86.
    if (channel < 0 || channel > 255 || length > 0xFFFF) return;
    const uint8_t head[4] = {'$', static_cast<uint8_t>(channel), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
    if (m_gathered) {
        m_gathered->putBytes(head, 4);
        m_gathered->putBytes(packet, length);
        return;
    }
    auto* frame = new IoBuffer(4 + length);
    frame->putBytes(head, 4);
    frame->putBytes(packet, length);
    m_session->enqueueWrite(frame, SendTiming::kMerged);
}

UdpRtpOutput::UdpRtpOutput(const sockaddr_storage& receiver, Ports video, Ports audio)
    : m_receiver(receiver), m_ports{video, audio} {}

bool UdpRtpOutput::canSendTo(const sockaddr_storage& receiver) {
    return receiver.ss_family == AF_INET || receiver.ss_family == AF_INET6;
}

sockaddr_storage UdpRtpOutput::numericAddress(const std::string& text) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
    } else {
        // Text of neither form leaves a zeroed address, whose family canSendTo refuses.
        address = sockaddr_storage{};
    }
    return address;
}

UdpRtpOutput::~UdpRtpOutput() {
    // Only sockets that were actually opened (not -1) are closed.
    for (int socket : {m_rtpSockets[0], m_rtpSockets[1], m_rtcpSockets[0], m_rtcpSockets[1]}) {
        if (socket >= 0) ::close(socket);
    }
}

void UdpRtpOutput::sendRtp(TrackKind track, const uint8_t* packet, int length) {
    sendTo(m_rtpSockets[track], m_ports[track].rtp, packet, length);
}

void UdpRtpOutput::sendRtcp(TrackKind track, const uint8_t* packet, int length) {
    if (m_ports[track].rtp > 0) sendTo(m_rtcpSockets[track], m_ports[track].rtcp, packet, length);
}

// The socket is taken by reference so that one opened here stays in the member array. A failed
// socket() leaves it at -1, and the open is tried again on the next packet.
void UdpRtpOutput::sendTo(int& socket, int port, const uint8_t* packet, int length) {
    // Port 0 marks a track, or its RTCP, as not sent; a receiver of any family other than IPv4 or
    // IPv6 gets nothing.
    if (port <= 0 || port > 0xFFFF || !canSendTo(m_receiver)) return;
    if (socket < 0) {
        sockaddr_storage target = m_receiver;
        // The length starts as IPv6's and is narrowed for IPv4, so connect gets the size of the
        // family's own structure.
        socklen_t targetLength = sizeof(sockaddr_in6);
        if (target.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(target).sin_port = htons(static_cast<uint16_t>(port));
            targetLength = sizeof(sockaddr_in);
        } else {
            reinterpret_cast<sockaddr_in6&>(target).sin6_port = htons(static_cast<uint16_t>(port));
        }
        socket = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket < 0) return;
        // A refused connect leaves the socket unconnected: its sends then fail, and the packets are lost.
        (void)::connect(socket, reinterpret_cast<sockaddr*>(&target), targetLength);
    }
    (void)::send(socket, packet, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
}
