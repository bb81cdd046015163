#pragma once

// The ten transcoding settings (two flags, eight numbers) of whatever asks the transfer program for a
// transcoded stream: output entries, pull sources, play-list split profiles, transcoding plans and the
// transfer program's jobs. Zero sizes, rates and counts mean "as the source". A record that holds them
// gives them its own defaults. Their names live here once: the readers
// (common/TranscodeSettingsReading.h) and the writer (common/TranscodeSettingsWriting.h) go through
// visitTranscodeSettings.
struct TranscodeSettings {
    bool vTransfer = false;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int gop = 0;
    int vBitRate = 0;
    bool aTransfer = false;
    int sampleRate = 0;
    int aBitRate = 0;
    int channel = 0;
};

// Calls flag(name, boolField) and number(name, intField) for each setting of `settings` (a
// TranscodeSettings, const or not, or a record with the same fields). The order is the one the transfer
// program has always checked a job's members in, so that its "wrong type" warning names the same member
// as before.
template <class Settings, class Flag, class Number>
void visitTranscodeSettings(Settings& settings, Flag&& flag, Number&& number) {
    flag("vTransfer", settings.vTransfer);
    number("width", settings.width);
    number("height", settings.height);
    number("frameRate", settings.frameRate);
    number("gop", settings.gop);
    number("vBitRate", settings.vBitRate);
    flag("aTransfer", settings.aTransfer);
    number("sampleRate", settings.sampleRate);
    number("aBitRate", settings.aBitRate);
    number("channel", settings.channel);
}
