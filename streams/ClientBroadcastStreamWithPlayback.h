#pragma once

#include "streams/ClientBroadcastStream.h"

// A live stream that can keep an hourly time-shift buffer of what it receives, for channels whose
// `playback` setting is on. Writing the buffer files comes with the time-shift subsystem; until then the
// stream behaves as a plain broadcast stream and only carries its class name.
class ClientBroadcastStreamWithPlayback : public ClientBroadcastStream {
public:
    const char* getClassName() const override { return "ClientBroadcastStreamWithPlayback"; }
};
