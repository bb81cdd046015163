#pragma once

#include "netlib/ProtocolEncoder.h"

// HTTP replies are composed as finished bytes: the message is always an IoBuffer, handed to the send
// queue as it is, without a copy. One instance serves every HTTP session.
class HttpProtocolEncoder : public ProtocolEncoder {
public:
    void encode(IoSession* session, BaseObject* message, ProtocolEncoderOutput* output) override;
};
