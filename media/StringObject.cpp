/*
 * Writes the held text through the output's AMF0 string writer.
 */
#include "media/StringObject.h"

#include "media/AmfOutput.h"

void StringObject::serialize(Output* output) {
    output->WriteString(value_);
}
