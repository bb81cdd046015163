#pragma once

#include <string>

class ClientBroadcastStream;

// The RTP copy of a published channel (the channel's enableRTP, to a fixed address and ports): the
// publish path announces each such publish here, and the sender, which lies in a layer above, attaches
// itself a little later. Start-up installs it before the RTMP port opens; none installed: nothing is sent.
class IPublishRtpOutput {
public:
    virtual ~IPublishRtpOutput() = default;
    // `stream` identifies the publish: only that same stream, found again by its names, gets the sender.
    virtual void published(const std::string& app, const std::string& name, const ClientBroadcastStream* stream,
                           const std::string& address, int videoPort, int audioPort) = 0;
};

void installPublishRtpOutput(IPublishRtpOutput* output);
IPublishRtpOutput* publishRtpOutput();
