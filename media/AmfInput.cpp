#include "media/AmfInput.h"

#include "media/AmfNumber.h"
#include "media/BooleanObject.h"
#include "media/IntegerObject.h"
#include "media/StringObject.h"
#include "netlib/IoBuffer.h"

#include <cstdint>

namespace {

// Counts one more level of nesting for the lifetime of a nested read.
class NestingGuard {
public:
    explicit NestingGuard(int& depth) : depth_(depth) { ++depth_; }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth_;
};

uint32_t readU32(IoBuffer* buffer) {
    return static_cast<uint32_t>(buffer->getInt());
}

}  // namespace

int Input::ReadDataType() {
    if (buffer_->remaining() < 1) return -1;
    currentType_ = static_cast<uint8_t>(buffer_->get());
    return currentType_;
}

bool Input::ReadString(std::string& text) {
    int64_t length = 0;
    if (currentType_ == AmfMarker::String) {
        if (buffer_->remaining() < 2) return false;
        length = static_cast<uint16_t>(buffer_->getShort());
    } else if (currentType_ == AmfMarker::LongString) {
        if (buffer_->remaining() < 4) return false;
        length = buffer_->getInt();
        if (length < 0) return false;
    } else {
        return true;  // not a string: nothing to read, the text keeps its value
    }
    if (buffer_->remaining() < length) return false;
    const char* bytes = reinterpret_cast<const char*>(buffer_->array()) + buffer_->position();
    text.assign(bytes, static_cast<size_t>(length));
    buffer_->skip(static_cast<int>(length));
    return true;
}

int Input::ReadNumber() {
    return amfNumberToInt(buffer_->getDouble());
}

bool Input::ReadDouble(double& number) {
    if (buffer_->remaining() < 8) return false;
    number = buffer_->getDouble();
    return true;
}

bool Input::ReadBoolean() {
    if (buffer_->remaining() < 1) return false;
    return static_cast<uint8_t>(buffer_->get()) == 1;
}

bool Input::ReadPropertyName(std::string& name) {
    if (buffer_->remaining() <= 1) return false;
    int length = static_cast<uint16_t>(buffer_->getShort());
    if (buffer_->remaining() < length) return false;
    const char* bytes = reinterpret_cast<const char*>(buffer_->array()) + buffer_->position();
    name.assign(bytes, static_cast<size_t>(length));
    buffer_->skip(length);
    return true;
}

bool Input::HasMoreProperties() {
    if (buffer_->remaining() < 3) return true;  // the list is cut short; reading the next name fails
    return !(buffer_->peek(0) == 0 && buffer_->peek(1) == 0 && buffer_->peek(2) == AmfMarker::ObjectEnd);
}

void Input::SkipEndObject() {
    buffer_->skip(3);
}

bool Input::ReadMixedArray(PropertyMap& map) {
    if (buffer_->remaining() < 4) return false;
    readU32(buffer_);
    return ReadProperties(map);
}

bool Input::ReadProperties(PropertyMap& map) {
    if (!enterNested()) return false;
    NestingGuard nesting(depth_);
    while (HasMoreProperties()) {
        std::string name;
        if (!ReadPropertyName(name)) return false;
        int type = ReadDataType();
        if (type < 0) return false;
        std::unique_ptr<CustomSerializable> value;
        if (!readPropertyValue(type, value)) return false;
        // emplace leaves the map alone when the name is already there: the first value wins.
        if (value) map.emplace(std::move(name), std::move(value));
    }
    SkipEndObject();
    return true;
}

// Reads the value after a property name. Strings, numbers and booleans become value objects; any
// other value is stepped over whole and leaves `value` empty.
bool Input::readPropertyValue(int type, std::unique_ptr<CustomSerializable>& value) {
    switch (type) {
    case AmfMarker::String: {
        std::string text;
        if (!ReadString(text)) return false;
        value.reset(new StringObject(std::move(text)));
        return true;
    }
    case AmfMarker::Number: {
        double number = 0;
        if (!ReadDouble(number)) return false;
        value.reset(new IntegerObject(number));
        return true;
    }
    case AmfMarker::Boolean:
        if (buffer_->remaining() < 1) return false;
        value.reset(new BooleanObject(ReadBoolean()));
        return true;
    case AmfMarker::EcmaArray: {
        PropertyMap dropped;
        return ReadMixedArray(dropped);
    }
    default:
        return skipValue(type);
    }
}

// Steps over one value whose marker has been read. Markers without a defined length (movie clip,
// record set, AMF3 switch, unknown bytes) fail: there is no way to find where the value ends.
bool Input::skipValue(int type) {
    switch (type) {
    case AmfMarker::Number:
        return skipBytes(8);
    case AmfMarker::Boolean:
        return skipBytes(1);
    case AmfMarker::String:
    case AmfMarker::LongString: {
        std::string text;
        return ReadString(text);
    }
    case AmfMarker::Null:
    case AmfMarker::Undefined:
    case AmfMarker::Unsupported:
        return true;
    case AmfMarker::Reference:
        return skipBytes(2);
    case AmfMarker::Date:
        return skipBytes(10);  // double time, then s16 time zone
    case AmfMarker::XmlDocument:
        if (buffer_->remaining() < 4) return false;
        return skipBytes(readU32(buffer_));
    case AmfMarker::Object:
        return skipProperties();
    case AmfMarker::TypedObject: {
        std::string className;
        return ReadPropertyName(className) && skipProperties();
    }
    case AmfMarker::EcmaArray:
        return skipBytes(4) && skipProperties();
    case AmfMarker::StrictArray: {
        if (buffer_->remaining() < 4) return false;
        uint32_t count = readU32(buffer_);
        // Each value takes at least its marker byte, so a count beyond the remaining bytes is a lie.
        if (count > static_cast<uint32_t>(buffer_->remaining())) return false;
        if (!enterNested()) return false;
        NestingGuard nesting(depth_);
        for (uint32_t i = 0; i < count; ++i) {
            int elementType = ReadDataType();
            if (elementType < 0 || !skipValue(elementType)) return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool Input::skipProperties() {
    if (!enterNested()) return false;
    NestingGuard nesting(depth_);
    while (HasMoreProperties()) {
        std::string name;
        if (!ReadPropertyName(name)) return false;
        int type = ReadDataType();
        if (type < 0 || !skipValue(type)) return false;
    }
    SkipEndObject();
    return true;
}

bool Input::skipBytes(int64_t count) {
    if (count < 0 || buffer_->remaining() < count) return false;
    buffer_->skip(static_cast<int>(count));
    return true;
}

bool Input::enterNested() {
    return depth_ < kMaxNesting;
}
