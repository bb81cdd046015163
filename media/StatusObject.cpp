/*
 * Writes a table status object as an AMF0 object, clones it and sets its extra properties. Each of
 * these holds the object's mutex while it touches the property maps.
 */
#include "media/StatusObject.h"

#include "media/AmfOutput.h"
#include "netlib/IoBuffer.h"

void StatusObject::serialize(Output* output) {
    // The lock stops another session's setter from changing a map while it is being iterated.
    std::lock_guard<std::mutex> lock(mutex_);
    output->GetBuffer()->put(AmfMarker::Object);
    output->WritePropertyName("level");
    output->WriteString(level_);
    output->WritePropertyName("code");
    output->WriteString(code_);
    output->WritePropertyName("description");
    output->WriteString(description_);
    // std::map iterates in key order. With number properties "b" and "a", "a" is written first,
    // then "b", and the string properties follow.
    for (const auto& property : numberProperties_) {
        output->WritePropertyName(property.first);
        output->WriteNumber(property.second);
    }
    for (const auto& property : stringProperties_) {
        output->WritePropertyName(property.first);
        output->WriteString(property.second);
    }
    output->WriteObjectEnd();
}

CustomSerializable* StatusObject::clone() {
    // Code, level and description are read before the lock: only the two maps are guarded.
    auto* copy = new StatusObject(code_, level_, description_);
    std::lock_guard<std::mutex> lock(mutex_);
    copy->stringProperties_ = stringProperties_;
    copy->numberProperties_ = numberProperties_;
    return copy;
}

void StatusObject::setStringProperty(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts a new name or overwrites the value of an existing one.
    stringProperties_[name] = value;
}

void StatusObject::setNumberProperty(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    numberProperties_[name] = value;
}
