#pragma once

#include <cstdint>

#include "netlib/BaseObject.h"

// The header of one RTMP chunk, as read from or written to the wire. A header's time is timer +
// timerDelta. timestampField is the timestamp field as it travelled (the absolute time after a format-0
// header, the delta after formats 1 and 2): a format-3 header that starts a new message repeats it, as
// standard clients read it, and extendedTimestamp says that the field needed the 4-byte extension, which
// then also follows every format-3 header of the message.
class Header : public BaseObject {
public:
    Header() = default;
    Header(const Header&) = default;
    Header& operator=(const Header&) = default;
    const char* getClassName() const override { return "Header"; }

    Header* clone() const { return new Header(*this); }
    // Sets the base time and clears the delta.
    void setTimer(int milliseconds) {
        timer = milliseconds;
        timerDelta = 0;
    }
    int time() const { return static_cast<int>(static_cast<uint32_t>(timer) + static_cast<uint32_t>(timerDelta)); }

    int channelId = 0;
    int size = 0;
    uint8_t dataType = 0;
    int streamId = 0;
    int timer = 0;
    int timerDelta = 0;
    uint32_t timestampField = 0;
    bool extendedTimestamp = false;
};
