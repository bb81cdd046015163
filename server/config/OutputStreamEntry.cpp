/*
 * Builds output entries from `output` XML elements over fixed defaults, and writes an entry as the
 * compact JSON text sent to the transfer program.
 */
#include "server/config/OutputStreamEntry.h"

#include "common/JsonText.h"
#include "common/ConfigValues.h"
#include "common/TranscodeSettingsReading.h"
#include "common/TranscodeSettingsWriting.h"
#include "server/config/TranscodeElementLayout.h"

#include <tinyxml.h>

OutputStreamEntry OutputStreamEntry::fromXml(const TiXmlElement& element) {
    using namespace configvalues;
    OutputStreamEntry entry;
    // Assigning through a TranscodeSettings reference replaces only the inherited settings with
    // the element defaults, leaving name and liveStatus as constructed; attributes present on the
    // element then override those defaults.
    static_cast<TranscodeSettings&>(entry) = outputElementDefaults();
    readTranscodeAttributes(element, XmlFlagRule::kNotFalse, entry);
    readText(element, "name", entry.name);
    return entry;
}

// Writes the name, the transcode settings and the run-time liveStatus flag.
std::string OutputStreamEntry::toJson() const {
    Json::Value value;
    value["name"] = name;
    addTranscodeSettings(value, *this);
    value["liveStatus"] = liveStatus;
    return toJsonText(value);
}
