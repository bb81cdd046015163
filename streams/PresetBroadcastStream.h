#pragma once

#include "streams/FLVBroadcastStream.h"

#include <string>

// The stand-by stream played from "preset.flv" in the program folder: players of a configured channel
// that has no stream of its own get it. There is at most one in the process; once made it plays until
// the process ends. It is listed nowhere (it has no application or live name), but the stream registry
// knows it as the stream to fall back to.
class PresetBroadcastStream : public FLVBroadcastStream {
public:
    void registerStream() override {}

    // The preset stream, or null while there is none. Safe from any thread.
    static ClientBroadcastStream* current();
    // Makes, fills and starts the preset stream from the file at `path` unless there is one already; true
    // when this call made it. Safe from any thread; creations are serialised.
    static bool createOnce(const std::string& path);
};
