/*
 * Writes a Status as an AMF0 object and makes copies of it.
 */
#include "media/Status.h"

#include "media/AmfOutput.h"
#include "netlib/IoBuffer.h"

void Status::serialize(Output* output) {
    // Only the object marker goes straight to the buffer. The five named properties follow, and
    // WriteObjectEnd closes the object.
    output->GetBuffer()->put(AmfMarker::Object);
    output->WritePropertyName("level");
    output->WriteString(level_);
    output->WritePropertyName("code");
    output->WriteString(code_);
    output->WritePropertyName("description");
    output->WriteString(description_);
    output->WritePropertyName("details");
    output->WriteString(details_);
    output->WritePropertyName("clientid");
    output->WriteNumber(clientid_);
    output->WriteObjectEnd();
}

CustomSerializable* Status::clone() {
    // The code constructor sets the level to "status", and the copied level then overwrites that.
    auto* copy = new Status(code_);
    copy->level_ = level_;
    copy->clientid_ = clientid_;
    copy->description_ = description_;
    copy->details_ = details_;
    return copy;
}
