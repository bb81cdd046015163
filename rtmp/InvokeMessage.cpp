#include "rtmp/InvokeMessage.h"

#include <vector>

#include "common/Log.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/StatusObject.h"
#include "media/StringObject.h"
#include "netlib/IoBuffer.h"
#include "rtmp/Header.h"

namespace {

enum Marker { kNumber = 0, kBoolean = 1, kString = 2, kObject = 3, kNull = 5, kUndefined = 6, kEcmaArray = 8 };

void deleteAll(std::vector<CustomSerializable*>& values) {
    for (CustomSerializable* value : values) delete value;
    values.clear();
}

}  // namespace

InvokeMessage::~InvokeMessage() = default;

bool InvokeMessage::decode(RtmpContext*, Header* header, IoBuffer* body) {
    return decodeCommand(header, body, false);
}

bool FlexMessage::decode(RtmpContext*, Header* header, IoBuffer* body) {
    if (!body->hasRemaining()) return false;
    body->skip(1);  // AMF3 format byte
    return decodeCommand(header, body, true);
}

bool InvokeMessage::decodeCommand(Header* header, IoBuffer* body, bool flex) {
    Input input(body);
    if (!body->hasRemaining()) return false;
    input.ReadDataType();
    std::string name;
    if (!input.ReadString(name)) return false;

    if ((flex || !header || header->streamId == 0) && body->hasRemaining()) {
        if (input.ReadDataType() == kNumber) transactionId_ = input.ReadNumber();
    }

    std::vector<CustomSerializable*> arguments;
    while (body->hasRemaining()) {
        int marker = input.ReadDataType();
        if (marker == kObject || (!flex && marker == kEcmaArray)) {
            bool ok = marker == kObject ? input.ReadProperties(params_) : input.ReadMixedArray(params_);
            if (!ok) {
                deleteAll(arguments);
                return false;
            }
        } else if (marker == kNull || marker == kUndefined) {
        } else if (marker == kString) {
            std::string text;
            if (!input.ReadString(text)) {
                deleteAll(arguments);
                return false;
            }
            arguments.push_back(new StringObject(text));
        } else if (marker == kBoolean) {
            // A boolean marker at the very end of the body has no value byte: the command is cut short.
            if (!body->hasRemaining()) break;
            arguments.push_back(new BooleanObject(input.ReadBoolean()));
        } else if (marker == kNumber) {
            if (body->remaining() < 8) break;  // a truncated number ends the arguments
            arguments.push_back(new IntegerObject(input.ReadNumber()));
        } else if (!flex) {
            // What follows an unknown value cannot be told apart from further values: the arguments
            // end here, with one line for the command rather than one per byte.
            logError("not process for type: %d", marker);
            break;
        }
    }
    call_.setServiceMethodName(name);
    call_.setArguments(arguments);
    return true;
}
