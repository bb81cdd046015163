/*
 * Builds a PlayListItem from an `item` element, starting from the struct's defaults and
 * overwriting only what the element carries; strcmp makes the type test case-sensitive, so "FLV"
 * keeps type 0.
 */
#include "server/config/PlayListItem.h"

#include "common/ConfigValues.h"

#include <tinyxml.h>

#include <cstring>

PlayListItem PlayListItem::fromXml(const TiXmlElement& element) {
    PlayListItem item;
    if (const char* type = element.Attribute("type")) {
        if (std::strcmp(type, "flv") == 0) {
            item.type = 0;
        } else if (std::strcmp(type, "live") == 0) {
            item.type = 1;
        }
    }
    configvalues::readInt(element, "id", item.id);
    configvalues::readInt(element, "duration", item.duration);
    configvalues::readInt(element, "scheduledTime", item.scheduledTime);
    configvalues::readText(element, "value", item.value);
    return item;
}
