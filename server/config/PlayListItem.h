#pragma once

#include "common/TranscodeSettings.h"

#include <string>

class TiXmlElement;

// One item of a play-list channel: a file (type 0) or a live stream (type 1) played for `duration`
// seconds or from `scheduledTime`; -1 means "not given". A value type.
struct PlayListItem {
    int type = 0;
    std::string value;
    int duration = -1;
    int scheduledTime = -1;
    int id = 0;

    // An `item` element: type "flv" gives 0 and "live" gives 1 (any other text keeps the type); id,
    // duration and scheduledTime are read only when present.
    static PlayListItem fromXml(const TiXmlElement& element);

    const std::string& getValue() const { return value; }
};

// The settings of a play-list channel: its `items` element.
struct PlayListSplitProfile : TranscodeSettings {
    std::string format;
    int cliplength = 0;
    std::string extra;  // kept for the play-list code; the live-channel code leaves it empty
};
