#pragma once

#include <string>

#include "netlib/BaseObject.h"

// One parsed RTSP request. `path` is the URL's part between the host and the last "/" ("live" for
// rtsp://host/live/cam1), `streamName` its last segment ("cam1"), `url` the request target as sent,
// `requestText` the request line and headers up to and including the empty line. `query` is what
// follows "?" in the target (players put the single-sign-on token there), `control` the target's last
// segment without query: the track a SETUP names ("audio", "video"), also when a player appended it
// after the query of the URL it described. `range` stays empty.
class RTSPPacket : public BaseObject {
public:
    const char* getClassName() const override { return "RTSPPacket"; }

    std::string method;
    std::string path;
    std::string streamName;
    std::string cseq;
    std::string session;  // "" when the request has no Session header
    std::string requestText;
    std::string url;
    std::string range;
    std::string query;
    std::string control;
};
