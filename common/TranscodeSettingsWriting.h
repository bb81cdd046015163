#pragma once

#include "common/TranscodeSettings.h"

#include <json/value.h>

#include <cstddef>
#include <string>

class TiXmlElement;

// Writing the ten transcoding settings: every file, reply and request that carries them writes their
// values here, so that a setting is written the same way wherever it appears.

// A setting's text in files and requests: "true" or "false" for a flag, the number in decimal for the
// others; "" for a name that is no setting.
std::string transcodeSettingText(const TranscodeSettings& settings, const char* name);

// Sets the named settings as attributes of `element`, in the order of `names`: an attribute the element
// already has keeps its place, a missing one is appended. Each kind of element passes the order its
// files have always had.
void setTranscodeAttributes(TiXmlElement& element, const TranscodeSettings& settings, const char* const* names,
                            size_t count);
template <size_t N>
void setTranscodeAttributes(TiXmlElement& element, const TranscodeSettings& settings, const char* const (&names)[N]) {
    setTranscodeAttributes(element, settings, names, N);
}

// Adds the ten settings to a JSON object, the flags as booleans and the numbers as integers (an object
// keeps its members sorted, so there is no order to keep).
void addTranscodeSettings(Json::Value& value, const TranscodeSettings& settings);
