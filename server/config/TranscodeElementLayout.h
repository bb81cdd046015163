#pragma once

#include "common/TranscodeSettings.h"

// How the server's configuration files hold the ten transcoding settings: what an element that does
// not carry a setting gives it, and the attribute orders the files have always had (the writer is
// common/TranscodeSettingsWriting.h). The orders differ only in where width and height, and aBitRate and
// channel, stand.

// What an `output` or `pullstream` element gives a setting it does not carry: 720x576 at 25 fps,
// 1024000 bit/s with a key frame every 50 pictures, 44100 Hz stereo at 128000 bit/s; no transcoding.
inline TranscodeSettings outputElementDefaults() {
    TranscodeSettings settings;
    settings.width = 720;
    settings.height = 576;
    settings.frameRate = 25;
    settings.gop = 50;
    settings.vBitRate = 1024000;
    settings.sampleRate = 44100;
    settings.aBitRate = 128000;
    settings.channel = 2;
    return settings;
}

// A channel's `output` element and a transcoding plan as they are added: height before width, aBitRate
// before channel.
inline constexpr const char* kAddedOutputAttributes[] = {"vTransfer", "height",     "width",    "frameRate",
                                                         "vBitRate",  "gop",        "aTransfer", "sampleRate",
                                                         "aBitRate",  "channel"};
// A VOD application's `output` element as it is added: height before width, channel before aBitRate.
inline constexpr const char* kAddedVodOutputAttributes[] = {"vTransfer", "height",     "width",     "frameRate",
                                                            "vBitRate",  "gop",        "aTransfer", "sampleRate",
                                                            "channel",   "aBitRate"};
// An `output` element of an edited channel or VOD application, and an edited plan: width before height,
// channel before aBitRate.
inline constexpr const char* kEditedOutputAttributes[] = {"vTransfer", "width",      "height",    "frameRate",
                                                          "vBitRate",  "gop",        "aTransfer", "sampleRate",
                                                          "channel",   "aBitRate"};
