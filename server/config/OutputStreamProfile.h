#pragma once

#include "server/config/TranscodeElementLayout.h"

#include <string>

// The transcoding profile of a pull source and of a pulled stream: the settings of an output entry
// without its run-time flag, with the defaults of an element that does not carry them. A value type.
struct OutputStreamProfile : TranscodeSettings {
    std::string name;  // for a pull source: the pull URL

    OutputStreamProfile() : TranscodeSettings(outputElementDefaults()) {}

    const std::string& getName() const { return name; }
};
