#pragma once

#include <string>

class TiXmlElement;

// One transcoded output of a live channel or a VOD application: what the transfer program is asked to
// produce. A value type; `liveStatus` is a run-time flag set by whoever uses the entry.
struct OutputStreamEntry {
    std::string name;  // the output's stream is addressed as livename + "/" + name
    bool vTransfer = false;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int vBitRate = 0;
    int gop = 0;
    bool aTransfer = false;
    int sampleRate = 0;
    int aBitRate = 0;
    int channel = 2;
    bool liveStatus = false;

    // An empty entry (empty name, channel 2, every other number 0): the JSON reader sets every field.
    OutputStreamEntry() = default;

    // An `output` element over the XML defaults (720x576, 25 fps, 1024000 bit/s, gop 50, 44100 Hz,
    // 128000 bit/s, 2 channels); the flags are false exactly when the text is "false".
    static OutputStreamEntry fromXml(const TiXmlElement& element);

    // The description sent to the transfer program: compact JSON text ending with a newline.
    std::string toJson() const;

    const std::string& getName() const { return name; }
};
