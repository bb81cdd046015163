#pragma once

#include "media/CustomSerializable.h"

// An AMF0 number (marker 0). The number is kept as the double it arrived as, so that metadata passing
// through the server keeps its fractions (a frame rate of 29.97 is written back as 29.97); getValue
// gives the whole-number view that commands use.
class IntegerObject : public CustomSerializable {
public:
    explicit IntegerObject(int value) : number_(value) {}
    explicit IntegerObject(double number) : number_(number) {}

    const char* getClassName() const override { return "IntegerObject"; }
    void serialize(Output* output) override;
    CustomSerializable* clone() override { return new IntegerObject(number_); }

    // The number truncated toward zero, saturated at the int range (NaN gives 0).
    int getValue() const;
    double getNumber() const { return number_; }

private:
    double number_;
};
