#pragma once

#include "common/ConfigValues.h"

#include <tinyxml.h>

// Reading the ten transcoding settings (two flags, eight numbers) that output entries, pull sources,
// play-list split profiles, transferring plans and the transfer program's jobs share. Their names live
// here once; each source keeps its own rule for a missing or malformed value, given by the caller.

// Calls flag(name, boolField) and number(name, intField) for each setting. The order is the one the
// transfer program has always checked a job's members in, so that its "wrong type" warning names the
// same member as before.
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

// How an element's flags are read: a play-list's `items` element has always needed exactly "true",
// the other elements take anything but "false" and keep the record's default when it is absent.
enum class XmlFlagRule { kExactlyTrue, kNotFalse };

// Reads the settings from an element's attributes: a present number by its decimal prefix (an absent
// one keeps the field's value), the flags by `rule`.
template <class Settings>
void readTranscodeAttributes(const TiXmlElement& element, XmlFlagRule rule, Settings& settings) {
    visitTranscodeSettings(
        settings,
        [&](const char* name, bool& field) {
            field = rule == XmlFlagRule::kExactlyTrue ? configvalues::exactlyTrue(element, name)
                                                      : configvalues::notFalse(element, name, field);
        },
        [&](const char* name, int& field) { configvalues::readInt(element, name, field); });
}
