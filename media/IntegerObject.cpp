/*
 * Gives the stored double as an int through amfNumberToInt, and writes it as the AMF0 number
 * marker followed by the double.
 */
#include "media/IntegerObject.h"

#include "media/AmfNumber.h"
#include "media/AmfOutput.h"
#include "netlib/IoBuffer.h"

int IntegerObject::getValue() const {
    return amfNumberToInt(number_);
}

void IntegerObject::serialize(Output* output) {
    IoBuffer* buffer = output->GetBuffer();
    buffer->put(AmfMarker::Number);
    buffer->putDouble(number_);
}
