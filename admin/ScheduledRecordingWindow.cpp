/*
 * Scans the started-task file for an item of the given channel whose daily window holds the
 * current time of day, and returns that item's end text; the first matching item wins.
 */
#include "admin/ScheduledRecordingWindow.h"

#include "common/TimeOfDay.h"

#include <tinyxml.h>

std::optional<std::string> scheduledWindowEndAfter(const std::string& taskFile, int liveId, const std::tm& now) {
    TiXmlDocument document;
    if (!document.LoadFile(taskFile.c_str()) || document.RootElement() == nullptr) return std::nullopt;
    const std::string id = std::to_string(liveId);
    const int time = secondsOfDay(now);
    for (const TiXmlElement* item = document.RootElement()->FirstChildElement("item"); item != nullptr;
         item = item->NextSiblingElement("item")) {
        const char* itemId = item->Attribute("liveId");
        const char* start = item->Attribute("startTime");
        const char* end = item->Attribute("endTime");
        if (itemId == nullptr || start == nullptr || end == nullptr || id != itemId) continue;
        // The window is half-open: with 10:00:00 to 11:00:00, the time 10:59:59 counts but
        // 11:00:00 does not.
        if (secondsOfDayText(start) <= time && time < secondsOfDayText(end)) return std::string(end);
    }
    return std::nullopt;
}
