/*
 * Writes the bodies of RTMP control messages and AMF0 commands into newly allocated buffers that
 * the caller then owns. The control writers put fixed-width integers sized to their fields, while
 * encodeInvoke drives an AMF0 Output over its buffer and picks the command name and trailing
 * values from the state of the message's Call.
 */
#include "rtmp/MessageEncoderUtil.h"

#include <cstring>

#include "media/AmfInput.h"
#include "media/AmfOutput.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "rtmp/InvokeMessage.h"

IoBuffer* MessageEncoderUtil::encodePing(PingMessage* message) {
    // 6 bytes hold the 2-byte event type and value1, and value2 and value3 add 4 bytes each unless
    // they are -1, which marks them absent; for example value2 = 7 and value3 = -1 give 10 bytes.
    int capacity = 6 + (message->getValue2() != -1 ? 4 : 0) + (message->getValue3() != -1 ? 4 : 0);
    IoBuffer* body = new IoBuffer(capacity);
    body->putShort(message->getEventType());
    body->putInt(message->getValue1());
    if (message->getValue2() != -1) body->putInt(message->getValue2());
    if (message->getValue3() != -1) body->putInt(message->getValue3());
    return body;
}

IoBuffer* MessageEncoderUtil::encodeChunkSize(ChunkSizeMessage* message) {
    IoBuffer* body = new IoBuffer(4);
    body->putInt(message->getChunkSize());
    return body;
}

IoBuffer* MessageEncoderUtil::encodeBytesRead(BytesReadMessage* message) {
    IoBuffer* body = new IoBuffer(4);
    body->putInt(message->getBytesRead());
    return body;
}

IoBuffer* MessageEncoderUtil::encodeClientBW(ClientBWMessage* message) {
    IoBuffer* body = new IoBuffer(5);
    body->putInt(message->getBandwidth());
    body->put(message->getLimitType());
    return body;
}

IoBuffer* MessageEncoderUtil::encodeServerBW(ServerBWMessage* message) {
    IoBuffer* body = new IoBuffer(4);
    body->putInt(message->getBandwidth());
    return body;
}

IoBuffer* MessageEncoderUtil::encodeInvoke(InvokeMessage* message) {
    IoBuffer* body = new IoBuffer();
    Output output(body);
    Call* call = message->getCall();
    bool pending = call->getStatus() == Call::kStatusPending;
    std::string name;
    if (pending) {
        name = call->getServiceName().empty() ? call->getServiceMethodName()
                                              : call->getServiceName() + "." + call->getServiceMethodName();
    } else {
        name = call->isSuccess() ? "_result" : "_error";
    }
    output.WriteString(name);
    output.WriteNumber(message->getTransactionId());
    if (message->getParams().empty()) {
        // 5 is the AMF0 null marker, written when there is no command object.
        body->put(5);
    } else {
        output.WriteMap(message->getParams());
    }
    // Only an exact InvokeMessage with a finished call writes the result; a FlexMessage, or any
    // pending call, goes on to write the call's arguments instead.
    if (!pending && std::strcmp(message->getClassName(), "InvokeMessage") == 0) {
        if (call->getResult()) {
            call->getResult()->serialize(&output);
        } else {
            body->put(5);
        }
        return body;
    }
    for (CustomSerializable* argument : call->getArguments()) argument->serialize(&output);
    return body;
}
