#pragma once

#include "media/CustomSerializable.h"

#include <cstdint>
#include <vector>

// The "keyframes" object of FLV metadata: the file position and the time (whole seconds) of each key
// frame, written as two strict arrays of numbers so that players can seek.
class KeyFramesObject : public CustomSerializable {
public:
    const char* getClassName() const override { return "KeyFramesObject"; }
    void serialize(Output* output) override;
    CustomSerializable* clone() override;

    void addKeyFrame(uint64_t filePosition, int32_t time);

private:
    std::vector<uint64_t> filePositions_;
    std::vector<int32_t> times_;
};
