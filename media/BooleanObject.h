/*
 * Holds one boolean as an AMF0 value; Input's property reader creates it, and Output's WriteMap
 * accepts it by its class name.
 */
#pragma once

#include "media/CustomSerializable.h"

// An AMF0 boolean (marker 1).
class BooleanObject : public CustomSerializable {
public:
    explicit BooleanObject(bool value) : value_(value) {}

    const char* getClassName() const override { return "BooleanObject"; }
    void serialize(Output* output) override;
    CustomSerializable* clone() override { return new BooleanObject(value_); }

    bool getValue() const { return value_; }

private:
    bool value_;
};
