// The data-message (type 18) reader of the RTMP decoder: "@setDataFrame" metadata is rewritten into
// the form players receive (handler name and an ECMA array), everything else passes on whole.
#include <cstring>
#include <memory>
#include <string>

#include "common/Log.h"
#include "media/AmfInput.h"
#include "media/AmfMarker.h"
#include "media/AmfOutput.h"
#include "media/AggregateMessage.h"
#include "media/ControlMessages.h"
#include "media/MediaMessages.h"
#include "netlib/IoBuffer.h"
#include "rtmp/Amf0Skip.h"
#include "rtmp/ChunkFormat.h"
#include "rtmp/RtmpProtocolDecoder.h"

namespace {

// Property names left out of the rewritten metadata: the array's count travels as 0, and the capture
// device name is not passed on to players.
bool dropped(const uint8_t* name, int length) {
    auto is = [&](const char* text) {
        return length == static_cast<int>(std::strlen(text)) && std::memcmp(name, text, length) == 0;
    };
    return is("length") || is("videodevice");
}

// Copies the properties from the body's position to the end marker into out, byte for byte, leaving
// out the dropped names. False when the list is malformed.
bool copyProperties(IoBuffer* body, IoBuffer* out) {
    const uint8_t* bytes = chunkformat::bytesOf(body) + body->position();
    int available = body->remaining();
    int offset = 0;
    for (;;) {
        if (available - offset < 3) return false;
        const uint8_t* at = bytes + offset;
        if (at[0] == 0 && at[1] == 0 && at[2] == 9) break;
        int nameLength = (at[0] << 8) | at[1];
        if (available - offset < 2 + nameLength) return false;
        int valueLength = amf0skip::valueLength(at + 2 + nameLength, available - offset - 2 - nameLength, 1);
        if (valueLength < 0) return false;
        int propertyLength = 2 + nameLength + valueLength;
        if (!dropped(at + 2, nameLength)) out->putBytes(at, propertyLength);
        offset += propertyLength;
    }
    body->skip(offset + 3);
    return true;
}

NotifyMessage* rewriteSetDataFrame(IoBuffer* body) {
    Input input(body);
    if (!body->hasRemaining()) return nullptr;
    input.ReadDataType();
    std::string handlerName;
    if (!input.ReadString(handlerName)) return nullptr;
    if (!body->hasRemaining()) return nullptr;
    int type = input.ReadDataType();
    if (type == AmfMarker::EcmaArray) {
        if (body->remaining() < 4) return nullptr;
        body->skip(4);  // the count; the end marker closes the array
    } else if (type != AmfMarker::Object) {
        logDebug("@setDataFrame carries a value of AMF type %d where an object or ECMA array belongs; the "
                 "message cannot be read", type);
        return nullptr;
    }
    std::unique_ptr<IoBuffer> rewritten(new IoBuffer());
    Output output(rewritten.get());
    output.WriteString(handlerName);
    rewritten->put(8);
    rewritten->putInt(0);
    if (!copyProperties(body, rewritten.get())) return nullptr;
    rewritten->put(0);
    rewritten->put(0);
    rewritten->put(9);
    return new NotifyMessage(rewritten.get());
}

}  // namespace

BaseMessage* RtmpProtocolDecoder::DecodeStreamMetadata(IoBuffer* body) {
    int start = body->position();
    if (body->hasRemaining() && chunkformat::bytesOf(body)[start] == 2) {
        Input input(body);
        input.ReadDataType();
        std::string name;
        if (!input.ReadString(name)) return nullptr;
        if (name == "@setDataFrame") return rewriteSetDataFrame(body);
        if (name == "|RtmpSampleAccess") return new RtmpSampleAccessMessage(body);
    }
    // Any other data message is passed on whole, its first value included.
    body->setPosition(start);
    return new NotifyMessage(body);
}
