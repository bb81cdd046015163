#pragma once

#include "media/IConsumer.h"
#include "outputs/rtsp/RtpMessageSender.h"
#include "outputs/rtsp/RtpOutput.h"

// The RTP copy of a published channel: its H.264 and audio over plain UDP to the channel's fixed
// address and ports (no RTSP session, no RTCP). The parameter sets travel in-band before key frames.
//
// Threads: pushMessage on the stream's delivery line. The owner takes it off its stream before
// deleting it.
class RTPConsumer : public IConsumer {
public:
    RTPConsumer(const RtpMediaSetup& setup, const std::string& address, int videoPort, int audioPort);

    const char* getClassName() const override { return "RTPConsumer"; }
    void pushMessage(RTMPMessage* message, int liveId) override;

private:
    UdpRtpOutput m_output;
    RtpMessageSender m_sender;
};
