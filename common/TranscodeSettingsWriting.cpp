#include "common/TranscodeSettingsWriting.h"

#include "common/ConfigValues.h"

#include <tinyxml.h>

#include <cstring>

std::string transcodeSettingText(const TranscodeSettings& settings, const char* name) {
    std::string text;
    visitTranscodeSettings(
        settings,
        [&](const char* setting, bool value) {
            if (std::strcmp(setting, name) == 0) text = configvalues::flagText(value);
        },
        [&](const char* setting, int value) {
            if (std::strcmp(setting, name) == 0) text = std::to_string(value);
        });
    return text;
}

void setTranscodeAttributes(TiXmlElement& element, const TranscodeSettings& settings, const char* const* names,
                            size_t count) {
    for (size_t i = 0; i < count; ++i) element.SetAttribute(names[i], transcodeSettingText(settings, names[i]));
}

void addTranscodeSettings(Json::Value& value, const TranscodeSettings& settings) {
    visitTranscodeSettings(
        settings, [&](const char* name, bool flag) { value[name] = flag; },
        [&](const char* name, int number) { value[name] = number; });
}
