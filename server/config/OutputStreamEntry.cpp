#include "server/config/OutputStreamEntry.h"

#include "common/JsonText.h"
#include "common/ConfigValues.h"
#include "common/TranscodeSettingsReading.h"
#include "server/config/TranscodeSettingsFields.h"

#include <tinyxml.h>

OutputStreamEntry OutputStreamEntry::fromXml(const TiXmlElement& element) {
    using namespace configvalues;
    OutputStreamEntry entry;
    entry.width = 720;
    entry.height = 576;
    entry.frameRate = 25;
    entry.vBitRate = 1024000;
    entry.gop = 50;
    entry.sampleRate = 44100;
    entry.aBitRate = 128000;
    entry.channel = 2;
    readTranscodeAttributes(element, XmlFlagRule::kNotFalse, entry);
    readText(element, "name", entry.name);
    return entry;
}

std::string OutputStreamEntry::toJson() const {
    Json::Value value;
    value["name"] = name;
    addTranscodeSettings(value, *this);
    value["liveStatus"] = liveStatus;
    return toJsonText(value);
}
