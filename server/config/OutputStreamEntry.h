#pragma once

#include "common/TranscodeSettings.h"

#include <string>

class TiXmlElement;

// One transcoded output of a live channel or a VOD application: what the transfer program is asked to
// produce. A value type; `liveStatus` is a run-time flag set by whoever uses the entry.
struct OutputStreamEntry : TranscodeSettings {
    std::string name;  // the output's stream is addressed as livename + "/" + name
    bool liveStatus = false;

    // An empty entry (empty name, channel 2, every other number 0): the JSON reader sets every field.
    OutputStreamEntry() { channel = 2; }

    // An `output` element over the XML defaults (720x576, 25 fps, 1024000 bit/s, gop 50, 44100 Hz,
    // 128000 bit/s, 2 channels); the flags are false exactly when the text is "false".
    static OutputStreamEntry fromXml(const TiXmlElement& element);

    // The description sent to the transfer program: compact JSON text ending with a newline.
    std::string toJson() const;

    const std::string& getName() const { return name; }
};
