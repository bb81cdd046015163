#pragma once

#include <cstdint>

struct ServerStartupInfo;

// The `hls` element of conf/startup.xml: segment length in seconds and the playlist's window.
struct HlsSettings {
    int durationSeconds = 10;
    int sliceNum = 3;
};

// The settings with a duration or slicenum below 1 raised to 1, each with a warning.
HlsSettings hlsSettingsOf(const ServerStartupInfo& startup);
