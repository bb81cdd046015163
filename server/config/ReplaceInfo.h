#pragma once

#include <string>

class TiXmlElement;

// One daily window during which a channel's input is replaced by an FLV file. The times are
// "hh:mm:ss" texts that the replacement stream compares as text with the local time of day.
struct ReplaceInfo {
    std::string startTime;
    std::string endTime;
    std::string flv;

    // A `replace` element; each attribute is read only when present.
    static ReplaceInfo fromXml(const TiXmlElement& element);
};
