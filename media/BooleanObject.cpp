/*
 * Serializes the flag as marker 1 followed by one byte, 1 or 0.
 */
#include "media/BooleanObject.h"

#include "media/AmfOutput.h"
#include "netlib/IoBuffer.h"

void BooleanObject::serialize(Output* output) {
    IoBuffer* buffer = output->GetBuffer();
    buffer->put(AmfMarker::Boolean);
    buffer->put(value_ ? 1 : 0);
}
