/*
 * Builds a ReplaceInfo from a `replace` element; an absent attribute leaves its text empty.
 */
#include "server/config/ReplaceInfo.h"

#include "common/ConfigValues.h"

#include <tinyxml.h>

ReplaceInfo ReplaceInfo::fromXml(const TiXmlElement& element) {
    ReplaceInfo info;
    configvalues::readText(element, "startTime", info.startTime);
    configvalues::readText(element, "endTime", info.endTime);
    configvalues::readText(element, "flv", info.flv);
    return info;
}
