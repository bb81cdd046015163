#pragma once

#include "netlib/BaseObject.h"

#include <map>
#include <memory>
#include <string>

class Output;

// A value that travels in an AMF0 body. Each value writes its own AMF0 encoding (type marker included)
// and copies itself; callers tell the kinds apart by getClassName.
class CustomSerializable : public BaseObject {
public:
    ~CustomSerializable() override = default;

    // Appends the value's AMF0 encoding to the output's buffer.
    virtual void serialize(Output* output) = 0;
    // A new, independent copy owned by the caller.
    virtual CustomSerializable* clone() = 0;
};

// AMF0 property list: name (compared byte-wise) to an owned value, one value per name.
using PropertyMap = std::map<std::string, std::unique_ptr<CustomSerializable>>;
