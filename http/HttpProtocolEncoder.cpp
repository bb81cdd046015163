/*
 * Passes each reply, already finished bytes, unchanged to the output.
 */
#include "http/HttpProtocolEncoder.h"

#include "netlib/IoBuffer.h"

void HttpProtocolEncoder::encode(IoSession*, BaseObject* message, ProtocolEncoderOutput* output) {
    output->write(static_cast<IoBuffer*>(message));
}
