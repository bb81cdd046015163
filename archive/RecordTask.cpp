/*
 * Implements a task's schedule checks: whether a weekday is listed, the local date text, and
 * whether a time falls in the daily window.
 */
#include "archive/RecordTask.h"

#include <cstdio>

bool listsWeekday(const std::string& daysOfWeek, int weekday) {
    // Sunday matches either '0' or '7'; "12345" lists Monday to Friday and not Sunday.
    if (weekday == 0) return daysOfWeek.find_first_of("07") != std::string::npos;
    return daysOfWeek.find(static_cast<char>('0' + weekday)) != std::string::npos;
}

std::string recordDateText(const std::tm& time) {
    char text[16];
    // strftime returns the number of characters written, so the string holds exactly the eight
    // digits.
    return std::string(text, std::strftime(text, sizeof(text), "%Y%m%d", &time));
}

bool RecordTask::isDue(const std::tm& time) const {
    const int start = secondsOfDayText(startTime);
    const int end = secondsOfDayText(endTime);
    const int now = secondsOfDay(time);
    // A start or end that does not parse gives a negative value, so the task is never due; an end
    // at or before the start also never holds.
    return start >= 0 && end >= 0 && start <= now && now < end && listsWeekday(daysOfWeek, time.tm_wday);
}

void RecordTask::copyScheduleFrom(const RecordTask& fresh) {
    liveId = fresh.liveId;
    name = fresh.name;
    startTime = fresh.startTime;
    endTime = fresh.endTime;
    daysOfWeek = fresh.daysOfWeek;
    parameters = fresh.parameters;
}
