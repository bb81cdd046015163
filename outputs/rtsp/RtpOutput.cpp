#include "outputs/rtsp/RtpOutput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netlib/IoBuffer.h"
#include "netlib/IoSession.h"

InterleavedRtpOutput::InterleavedRtpOutput(IoSession* session, int videoChannel, int audioChannel)
    : m_session(session), m_channels{videoChannel, audioChannel} {}

void InterleavedRtpOutput::sendRtp(TrackKind track, const uint8_t* packet, int length) {
    sendFrame(m_channels[track], packet, length);
}

void InterleavedRtpOutput::sendRtcp(TrackKind track, const uint8_t* packet, int length) {
    if (m_channels[track] >= 0) sendFrame(m_channels[track] + 1, packet, length);
}

void InterleavedRtpOutput::sendFrame(int channel, const uint8_t* packet, int length) {
    if (channel < 0 || channel > 255 || length > 0xFFFF) return;
    auto* frame = new IoBuffer(4 + length);
    frame->put('$');
    frame->put(channel);
    frame->putShort(length);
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
        address = sockaddr_storage{};
    }
    return address;
}

UdpRtpOutput::~UdpRtpOutput() {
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

void UdpRtpOutput::sendTo(int& socket, int port, const uint8_t* packet, int length) {
    if (port <= 0 || port > 0xFFFF || !canSendTo(m_receiver)) return;
    if (socket < 0) {
        sockaddr_storage target = m_receiver;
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
