/*
 * Serializes AMF0 values by appending markers, big-endian lengths and raw bytes to the caller's
 * buffer. WriteMap frames an ECMA array, writes each accepted name itself and hands the value to
 * its object's serialize, which writes back through this Output's buffer. WriteObjectEnd then
 * closes the array.
 */
#include "media/AmfOutput.h"

#include "common/Log.h"
#include "netlib/IoBuffer.h"

#include <cstring>

namespace {

// Matches exact class names reported by the value objects; any other class name, or a different
// spelling, makes WriteMap drop the entry.
bool canWriteInMap(const char* className) {
    return std::strcmp(className, "StringObject") == 0 || std::strcmp(className, "IntegerObject") == 0 ||
           std::strcmp(className, "BooleanObject") == 0 || std::strcmp(className, "KeyFramesObject") == 0;
}

}  // namespace

void Output::WriteString(const std::string& text) {
    // A text of 0xFFFF bytes or more takes the long form; for example, 70000 bytes writes marker
    // 12, then the u32 70000, then the bytes.
    if (text.size() > 0xFFFE) {
        buffer_->put(AmfMarker::LongString);
        buffer_->putInt(static_cast<int>(text.size()));
    } else {
        buffer_->put(AmfMarker::String);
        buffer_->putShort(static_cast<int>(text.size()));
    }
    buffer_->putBytes(text.data(), static_cast<int>(text.size()));
}

void Output::WriteNumber(int value) {
    buffer_->put(AmfMarker::Number);
    buffer_->putDouble(static_cast<double>(value));
}

void Output::WritePropertyName(const std::string& name) {
    buffer_->putShort(static_cast<int>(name.size()));
    buffer_->putBytes(name.data(), static_cast<int>(name.size()));
}

void Output::WriteMap(const PropertyMap& map) {
    buffer_->put(AmfMarker::EcmaArray);
    buffer_->putInt(0);
    for (const auto& entry : map) {
        if (entry.first == "length" || !entry.second) continue;
        // A name without its value would shift every following byte, so an entry that cannot be
        // written is left out whole.
        if (!canWriteInMap(entry.second->getClassName())) {
            logDebug("metadata property %s (%s) cannot be written in an ECMA array and is left out", entry.first.c_str(),
                     entry.second->getClassName());
            continue;
        }
        // The name is written only after the class check has passed; serialize then appends the
        // value's own marker and bytes right after it.
        WritePropertyName(entry.first);
        entry.second->serialize(this);
    }
    WriteObjectEnd();
}

void Output::WriteObjectEnd() {
    buffer_->put(0);
    buffer_->put(0);
    buffer_->put(AmfMarker::ObjectEnd);
}
