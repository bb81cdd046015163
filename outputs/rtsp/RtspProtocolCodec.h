#pragma once

#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

// The RTSP port's decoder: keeps a client's unconsumed bytes in the session attribute "buffer" and hands
// each framed request (RTSPPacket) to the handler, in order; interleaved frames and status lines from
// the client are consumed and dropped; a header block beyond the framer's limit closes the session.
class RtspProtocolDecoder : public ProtocolDecoder {
public:
    static constexpr const char* kBufferAttribute = "buffer";
    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;
};

// Replies and interleaved frames are written as ready bytes (IoBuffer) and pass unchanged.
class RtspProtocolEncoder : public ProtocolEncoder {
public:
    void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) override;
};
