#pragma once

#include "netlib/ProtocolDecoder.h"

// Frames the byte stream of an HTTP connection into requests (HttpRequestFramer) and hands each one,
// in arrival order, to the handler on the receiving worker; several pipelined requests of one receive
// are handled in one call. Bytes of an incomplete request wait in the session attribute "buffer" (an
// IoBuffer, released by the handler at close). A refused request makes the connection answer and
// close, and a request that ends the connection (HTTPPacket::closesConnection) is its last: whatever the
// client sends after either is dropped.
//
// One instance serves every HTTP session; it keeps no state of its own.
class HttpProtocolDecoder : public ProtocolDecoder {
public:
    void decode(IoSession* session, IoBuffer* received, ProtocolDecoderOutput* output) override;
};
