#pragma once

#include "common/ConfigValues.h"
#include "common/TranscodeSettings.h"

#include <tinyxml.h>

// Reading the ten transcoding settings from the configuration's XML elements; the JSON readers go
// through visitTranscodeSettings themselves. Each source keeps its own rule for a missing or malformed
// value, given by the caller.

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
