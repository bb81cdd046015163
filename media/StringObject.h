#pragma once

#include "media/CustomSerializable.h"

#include <string>

// An AMF0 string: marker 2, or the long-string marker 12 above 0xFFFE bytes.
class StringObject : public CustomSerializable {
public:
    explicit StringObject(std::string value) : value_(std::move(value)) {}

    const char* getClassName() const override { return "StringObject"; }
    void serialize(Output* output) override;
    CustomSerializable* clone() override { return new StringObject(value_); }

    std::string getValue() const { return value_; }

private:
    std::string value_;
};
