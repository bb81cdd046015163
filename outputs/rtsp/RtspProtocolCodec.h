#pragma once

#include "netlib/ProtocolDecoder.h"
#include "netlib/ProtocolEncoder.h"

// The RTSP port's decoder: keeps a client's unconsumed bytes in the session attribute "buffer" and hands
// each framed request (RTSPPacket) to the handler, in order; interleaved frames and status lines from
// the client are consumed and dropped; a header block beyond the framer's limit closes the session.
// A request is framed only while its connection's backlog takes one: what a client pipelines beyond that
// stays as bytes, at most one read's worth, until an answer leaves room and the rest is framed (resume).
class RtspProtocolDecoder : public ProtocolDecoder {
public:
    static constexpr const char* kBufferAttribute = "buffer";
    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;
    // Frames the requests that wait in the session's bytes, as far as its connection takes them. On the
    // session's loop.
    static void resume(IoSession* session);

private:
    static void frameRequests(IoSession* session, IoBuffer& pending, ProtocolDecoderOutput& output);
};

// Replies and interleaved frames are written as ready bytes (IoBuffer) and pass unchanged.
class RtspProtocolEncoder : public ProtocolEncoder {
public:
    void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) override;
};
