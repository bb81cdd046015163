#pragma once

#include <string>

// The client's choice in a SETUP's "Transport:" header: RTP over UDP to its ports (the default), RTP
// interleaved in the RTSP connection ("RTP/AVP/TCP"), or a raw UDP form this server cannot send.
struct RtspTransport {
    enum Mode { kUdp = 0, kTcp = 1, kRaw = 2 };
    Mode mode = kUdp;
    int clientRtpPort = 0;
    int clientRtcpPort = 1;
    int firstChannel = -1;   // interleaved channels; -1 when not given
    int secondChannel = -1;

    // The first Transport header of the request text (request line and headers).
    static RtspTransport parse(const std::string& requestText);
};
