/*
 * Sends each message a published stream delivers as RTP over plain UDP to one fixed address, with
 * RTCP ports left at 0; a failure is logged and never leaves pushMessage.
 */
#include "outputs/rtsp/RTPConsumer.h"

#include <exception>

#include "common/Log.h"

// m_sender is built on m_output, so m_output must stay declared before it in the header.
RTPConsumer::RTPConsumer(const RtpMediaSetup& setup, const std::string& address, int videoPort, int audioPort)
    : m_output(UdpRtpOutput::numericAddress(address), UdpRtpOutput::Ports{videoPort, 0},
               UdpRtpOutput::Ports{audioPort, 0}),
      m_sender(setup, m_output) {}

void RTPConsumer::pushMessage(RTMPMessage* message, int liveId) {
    // An exception from either call drops only this message.
    try {
        IConsumer::pushMessage(message, liveId);
        m_sender.send(message, timelineTimestamp());
    } catch (const std::exception& error) {
        logError("RTP output failed: %s", error.what());
    }
}
