/*
 * Writes the index as an AMF0 object holding two named strict arrays, filepositions then times.
 * Each element is a number marker and a double. addKeyFrame appends to both vectors so that
 * entries stay paired by index, and clone copies both vectors.
 */
#include "media/KeyFramesObject.h"

#include "media/AmfOutput.h"
#include "netlib/IoBuffer.h"

namespace {

template <typename Number>
void writeNumberArray(Output* output, const char* name, const std::vector<Number>& numbers) {
    IoBuffer* buffer = output->GetBuffer();
    output->WritePropertyName(name);
    buffer->put(AmfMarker::StrictArray);
    // A strict array starts with its element count as a 4-byte integer, before the elements.
    buffer->putInt(static_cast<int>(numbers.size()));
    for (Number number : numbers) {
        buffer->put(AmfMarker::Number);
        buffer->putDouble(static_cast<double>(number));
    }
}

}  // namespace

void KeyFramesObject::serialize(Output* output) {
    output->GetBuffer()->put(AmfMarker::Object);
    writeNumberArray(output, "filepositions", filePositions_);
    writeNumberArray(output, "times", times_);
    output->WriteObjectEnd();
}

CustomSerializable* KeyFramesObject::clone() {
    auto* copy = new KeyFramesObject();
    copy->filePositions_ = filePositions_;
    copy->times_ = times_;
    return copy;
}

void KeyFramesObject::addKeyFrame(uint64_t filePosition, int32_t time) {
    filePositions_.push_back(filePosition);
    times_.push_back(time);
}
